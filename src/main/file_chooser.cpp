#include "main/file_chooser.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>

namespace dorvane {

DiskImageDialog::DiskImageDialog() : lastFilter_(DiskImageFilter()) {}

QString DiskImageDialog::DiskImageFilter() { return QStringLiteral("Disk Image Files (*.dsk)"); }

QString DiskImageDialog::AllFilesFilter() {
#ifdef Q_OS_WIN
  return QStringLiteral("All Files (*.*)");
#else
  // "*.*" would hide every file whose name has no dot.
  return QStringLiteral("All Files (*)");
#endif
}

std::optional<QString> DiskImageDialog::Execute(QWidget* parent, const QString& fileName) {
  QFileDialog dialog(parent);
  // Qt's own dialog on every platform: it runs the nested event loop that
  // keeps the ticks going, accepts names of missing files in an open dialog
  // and tells which type was confirmed, the same everywhere.
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setNameFilters({DiskImageFilter(), AllFilesFilter()});
  dialog.selectNameFilter(lastFilter_);
  dialog.selectFile(fileName);
  dialog.setWindowModality(Qt::ApplicationModal);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty()) return std::nullopt;
  lastFilter_ = dialog.selectedNameFilter();
  return QDir::toNativeSeparators(WithDefaultExtension(QFileInfo(chosen.first()).absoluteFilePath()));
}

QString WithDefaultExtension(const QString& path) {
  const QFileInfo info(path);
  if (info.fileName().contains(u'.') || info.exists()) return path;
  return path + QStringLiteral(".dsk");
}

}  // namespace dorvane
