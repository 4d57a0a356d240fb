// The program's one window: the port and baud-rate boxes above four drive
// panels. It is a view of a serving session that it is given and does not
// own: the panels show what the session serves, the boxes and the Load and
// Unload buttons tell it what to serve.
#pragma once

#include <QString>
#include <QTimer>
#include <QWidget>
#include <array>
#include <memory>
#include <optional>

#include "drive_service/drive_indicators.h"
#include "drive_service/throttle.h"
#include "main/file_chooser.h"
#include "main/window_settings.h"
#include "serving/serving_thread.h"

class QCloseEvent;

namespace dorvane {

class DrivePanel;
class PortBoxes;

class TMainForm : public QWidget {
  Q_OBJECT

 public:
  // Outer bounds, frame and caption bar included, wherever the platform
  // tells the frame; without a frame the client area takes this size.
  static constexpr QSize kOuterSize{512, 575};
  // The layout's position until the settings move the window.
  static constexpr QPoint kLayoutPosition{644, 239};
  // The panels repaint at most this often, however fast the board asks.
  static constexpr int kRefreshMs = 16;

  // Builds the controls with the settings of the layout, a view of session,
  // which must outlive the window; the window is still hidden and no port
  // open. The entry point runs FormCreate next.
  explicit TMainForm(ServingThread& session, QWidget* parent = nullptr);
  ~TMainForm() override;

  // Start-up, in its fixed order: the settings, the port list, the port.
  // Serving starts in the event loop, so nothing is served before it returns.
  void FormCreate();
  // Shut-down when the user closes the window. Settings that cannot be
  // written are reported, and the window closes all the same.
  void FormClose(QCloseEvent& Action);
  // Holds the window at its fixed outer size.
  void FormResize();
  // Runs when the user picks or types a port or a baud rate: opens the port
  // named in the port box (or the one last tried) at the chosen rate.
  void ComPortsChange();
  // Closes the port and lists the serial ports that can be opened now.
  void GetAvailableComPorts();
  // Each serves all four panels; a sender that is none of the panels' buttons
  // does nothing.
  void btnLoadClick(QObject* Sender);
  void btnUnloadClick(QObject* Sender);
  // A panel's right-click menu: "Write-protect", a check that sets or takes
  // off its user's protection; off while the panel is empty, and checked
  // but off for a file that may not be written.
  void PanelMenu(int drive, const QPoint& globalPos);
  // The menu's action: sets or takes off drive's protection.
  void SetWriteProtect(int drive, bool on);

  // Shows one request on the panels; drive may be any number 0 to 255.
  void UpdateIndicators(int drive, int headLoad, int track);
  // The report of a port that could not be opened; queued after the failure.
  void ReportPendingPortError(const QString& error);

  // The port ComPortsChange opens when the port box selects none: the one
  // picked last, or remembered from the last run.
  [[nodiscard]] QString portName() const;
  void setPortName(const QString& name);
  // What the panels show of the board's requests, as of the latest one
  // taken; the panels catch up within kRefreshMs.
  [[nodiscard]] const DriveIndicators& indicators() const { return indicators_; }
  // How Load asks for a file (not null); a DiskImageDialog until replaced.
  void setFileChooser(std::unique_ptr<FileChooser> chooser);
  // Off when the close comes from a signal: a failure to save the settings
  // then goes to stderr, as no one may be there to close a report.
  void setReportOnClose(bool report) { reportOnClose_ = report; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  // Each returns the last control it put in the tab order, and the next
  // goes on from there.
  QWidget* BuildTopRow();
  void BuildPanels(QWidget* tabbed);
  void BuildBottomRow();
  void WireEvents();

  // Drive activity, taken as it comes and shown at the next refresh.
  void OnDriveActivity(const DriveActivity& activity);
  void RefreshIndicators();
  // The panels as the indicators say: the lamps of all, and each track that
  // has changed.
  void ShowIndicators();
  void ReportDetachedImage(int drive, const QString& path);
  // The line's health, without moving a control: the port box's tooltip
  // tells the counters, the adapter and any hint, and the version line
  // turns amber while there is a hint.
  void CheckLine();
  void ShowLine(const LineReport& report);
  void ReportImageTrouble(int drive, const QString& path, const QString& reason);

  // The panel whose button the control is, or null.
  [[nodiscard]] DrivePanel* PanelOfLoad(const QObject* control) const;
  [[nodiscard]] DrivePanel* PanelOfUnload(const QObject* control) const;
  // Loads the file into the panel's drive as a pick in its dialog does.
  void LoadIntoPanel(DrivePanel& panel, const QString& path);
  // The empty panel under a drop of one local file, and the file; null for
  // anything else.
  [[nodiscard]] DrivePanel* DropTarget(const QDropEvent& event, QString* path) const;

  void LoadStoredSettings();
  // The remembered disks loaded again; one that cannot be, silently not,
  // as a port absent at start-up is.
  void LoadStoredDisks(const std::array<PanelDisk, 4>& disks);
  // The panels' disks as they are now, to be remembered.
  [[nodiscard]] std::array<PanelDisk, 4> PanelDisks() const;
  // The error text when the settings could not be stored.
  [[nodiscard]] Status SaveStoredSettings(const std::array<PanelDisk, 4>& disks) const;

  ServingThread& session_;
  std::unique_ptr<FileChooser> fileChooser_;
  std::unique_ptr<PortBoxes> portBoxes_;
  std::array<DrivePanel*, 4> panels_{};
  bool startingUp = false;
  bool reportOnClose_ = true;

  DriveIndicators indicators_{4};
  Throttle refreshes_{std::chrono::milliseconds(kRefreshMs)};
  QTimer indicatorRefresh_;
  // Set for when the silence since the port opened becomes a hint.
  QTimer silenceCheck_;
  // The adapter is asked of the system when the port changes or reopens.
  QString adapterPort_;
  bool adapterPortOpen_ = false;
  QString adapterText_;
};

}  // namespace dorvane
