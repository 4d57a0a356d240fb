// The program's one window: the port and baud-rate boxes above four drive
// panels. It is a view of the serving session, which serves the board from
// the port's own events: the panels show what it serves, the boxes and the
// Load and Unload buttons tell it what to serve.
#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <array>
#include <memory>

#include "main/file_chooser.h"
#include "serial_port/qt_serial_port.h"
#include "serving/serving_thread.h"

class QCloseEvent;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace dorvane {

class Bevel;
class Gauge;
class Lamp;

class TMainForm : public QWidget {
  Q_OBJECT

 public:
  // Outer bounds, frame and caption bar included, wherever the platform
  // tells the frame; without a frame the client area takes this size.
  static constexpr QSize kOuterSize{512, 575};
  // The layout's position until the settings move the window.
  static constexpr QPoint kLayoutPosition{644, 239};

  // Builds the controls with the settings of the layout; the window is still
  // hidden and no port open. The entry point runs FormCreate next.
  explicit TMainForm(QWidget* parent = nullptr);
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

  // Shows one request on the panels; drive may be any number 0 to 255.
  void UpdateIndicators(int drive, int headLoad, int track);
  // The report of a port that could not be opened; queued after the failure.
  void ReportPendingPortError(const QString& error);

  // The controls, under the layout's names.
  QLabel* Label1;
  QComboBox* ComPorts;
  QLabel* Label19;
  QComboBox* baudRates;
  Bevel *Bevel1, *Bevel2, *Bevel3, *Bevel4;
  QLabel *Label2, *Label3, *Label4, *Label5, *Label6, *Label7, *Label8, *Label9, *Label10,
      *Label11, *Label12, *Label13, *Label14, *Label15, *Label16, *Label17;
  QLineEdit *txtTrack0, *txtTrack1, *txtTrack2, *txtTrack3;
  Gauge *trkGraph0, *trkGraph1, *trkGraph2, *trkGraph3;
  QLineEdit *txtFile0, *txtFile1, *txtFile2, *txtFile3;
  QPushButton *btnLoad0, *btnLoad1, *btnLoad2, *btnLoad3;
  QPushButton *btnUnload0, *btnUnload1, *btnUnload2, *btnUnload3;
  Lamp *ledEnable0, *ledEnable1, *ledEnable2, *ledEnable3;
  Lamp *ledHead0, *ledHead1, *ledHead2, *ledHead3;
  QLabel* Label20;
  std::unique_ptr<FileChooser> OpenDialog;

  // The drives and the port, served on a thread of their own.
  ServingThread session;
  QString portName;
  bool startingUp = false;
  // False when the close comes from a signal: a failure to save the settings
  // then goes to stderr, as no one may be there to close a report.
  bool reportOnClose = true;

  // The panels repaint at most this often, however fast the board asks.
  static constexpr int kRefreshMs = 16;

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
  struct Panel {
    QPushButton* load;
    QPushButton* unload;
    QLineEdit* file;
    QLineEdit* track;
    Gauge* graph;
    Lamp* enable;
    Lamp* head;
  };

  // Drive activity, gathered until the next refresh of the panels.
  void OnDriveActivity(const DriveActivity& activity);
  void RefreshIndicators();
  void ReportDetachedImage(int drive, const QString& path);

  // Loads the file into drive d as a pick in its panel's dialog does.
  void LoadIntoPanel(int d, const QString& path);
  // The empty panel under a drop, and the one local file dropped; -1 for
  // anything else.
  [[nodiscard]] int DropTarget(const QDropEvent& event, QString* path) const;

  void LoadStoredSettings();
  // The error text when the settings could not be stored.
  [[nodiscard]] Status SaveStoredSettings() const;
  // What a panel shows while its drive holds no image.
  void ShowPanelEmpty(Panel& panel);

  void BuildTopRow();
  void BuildPanels();
  void BuildBottomRow();
  void WireEvents();
  // The drive whose panel holds the control, or -1.
  [[nodiscard]] int DriveOf(const QObject* control, QPushButton* Panel::*role) const;

  std::array<Panel, 4> panels_{};

  // The latest request for each panel's drive, and [4] for any other drive;
  // seq keeps their order.
  struct PendingActivity {
    quint64 seq = 0;
    DriveActivity activity;
  };
  std::array<PendingActivity, 5> pendingActivity_{};
  quint64 activitySeq_ = 0;
  quint64 shownSeq_ = 0;
  QTimer indicatorRefresh_;
  QElapsedTimer sinceRefresh_;
};

}  // namespace dorvane
