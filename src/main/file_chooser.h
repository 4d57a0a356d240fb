// How a drive panel asks the user for a disk-image file. The window uses the
// dialog below; tests put a scripted chooser in its place.
#pragma once

#include <QString>
#include <optional>

class QWidget;

namespace dorvane {

class FileChooser {
 public:
  virtual ~FileChooser() = default;
  // Asks modally, starting from fileName. The full path chosen, or nothing
  // when the user cancels.
  virtual std::optional<QString> Execute(QWidget* parent, const QString& fileName) = 0;
};

// The file-open dialog: "Disk Image Files" (*.dsk) and "All Files"; opens with
// the type last confirmed, for whichever panel that was; accepts names of
// files that do not exist (opening them fails later, with its own report);
// a name without an extension that names no file gets ".dsk".
class DiskImageDialog : public FileChooser {
 public:
  DiskImageDialog();
  std::optional<QString> Execute(QWidget* parent, const QString& fileName) override;

  [[nodiscard]] static QString DiskImageFilter();
  [[nodiscard]] static QString AllFilesFilter();

 private:
  QString lastFilter_;
};

// "dsk" appended to a file name without an extension unless a file of that
// exact name exists, which is then taken as it is.
[[nodiscard]] QString WithDefaultExtension(const QString& path);

}  // namespace dorvane
