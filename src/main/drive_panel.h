// One drive's panel in the window: its frame, the "Disk n" title, the track
// field and bar, the image's path, the Load and Unload buttons and the Disk
// Enable and Head Load lamps. The panel covers its frame; its controls keep
// their layout names (btnLoad0, txtTrack2, Label15, Bevel4 ...) and their
// places in the window.
#pragma once

#include <QPoint>
#include <QString>
#include <QWidget>
#include <optional>

#include "drive_service/drive_table.h"

class QAction;
class QLabel;
class QLineEdit;
class QPushButton;

namespace dorvane {

class Bevel;
class Gauge;
class Lamp;

// One row of the window's panel table: the names of the panel's frame and
// captions, and where each control goes, in the window's coordinates. Each
// panel has its own places: they do not follow one step.
struct PanelPlaces {
  const char* bevel;
  QPoint bevelAt;
  const char* title;
  QPoint titleAt;
  const char* trackCaption;
  QPoint trackCaptionAt;
  QPoint trackAt;
  int trackHeight;
  QPoint graphAt;
  QPoint fileAt;
  QPoint loadAt;
  QPoint unloadAt;
  const char* enableCaption;
  QPoint enableCaptionAt;
  QPoint enableAt;
  const char* headCaption;
  QPoint headCaptionAt;
  QPoint headAt;
};

class DrivePanel : public QWidget {
  Q_OBJECT

 public:
  // Builds drive's panel in window, empty, its bar's maximum that of a
  // typical image until one is loaded.
  DrivePanel(int drive, const PanelPlaces& at, QWidget* window);

  [[nodiscard]] int drive() const { return drive_; }

  // An image was loaded: its path as the panel shows it, and the bar's
  // maximum. Only Unload is on then.
  void ShowLoaded(const QString& shownPath, int maxTrack);
  // The drive holds no image: no path, no track, the lamps off, no
  // protection, only Load on. The bar keeps its maximum.
  void ShowEmpty();
  // A protected drive shows a lock in its path field and the words
  // "Write-protected" beside its lamps; a file's protection says so in the
  // lock's tip.
  void ShowProtection(Protection protection);
  void ShowLamps(bool enable, bool head);
  // The number (a space before one digit, on the caption's line) and the bar;
  // a track the panel shows already leaves both as they are.
  void ShowTrack(int track);

  // The path field's text, where the file dialog starts.
  [[nodiscard]] QString shownPath() const;
  // While the drive holds no image: Load is on, and a drop is taken.
  [[nodiscard]] bool TakesAnImage() const;
  [[nodiscard]] bool IsLoadButton(const QObject* control) const;
  [[nodiscard]] bool IsUnloadButton(const QObject* control) const;
  // Puts Load, then Unload, after previous in the tab order; returns the
  // last of them.
  QWidget* ChainTabOrder(QWidget* previous);

 signals:
  // A button was pressed; it comes as the handler's Sender.
  void loadClicked(QObject* button);
  void unloadClicked(QObject* button);
  // A right click on the panel, at a place on the screen.
  void menuAsked(const QPoint& globalPos);

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  int drive_;
  QLineEdit* track_;
  Gauge* graph_;
  QLineEdit* file_;
  QPushButton* load_;
  QPushButton* unload_;
  Lamp* enable_;
  Lamp* head_;
  QAction* lock_;
  QLabel* protected_;
  std::optional<int> shownTrack_;
};

}  // namespace dorvane
