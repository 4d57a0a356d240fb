// The program's one window: the port and baud-rate boxes above four drive
// panels. It owns the drive table, the serial port and the command server,
// runs the server on its 10 ms timer and shows what the server serves.
#pragma once

#include <QString>
#include <QTimer>
#include <QWidget>
#include <array>
#include <memory>

#include "drive_service/command_server.h"
#include "drive_service/drive_table.h"
#include "main/file_chooser.h"
#include "serial_port/qt_serial_port.h"

class QCloseEvent;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace dorvane {

class Bevel;
class Gauge;
class Lamp;

class TMainForm : public QWidget, public ServerDisplay {
  Q_OBJECT

 public:
  // Outer bounds, frame and caption bar included, wherever the platform
  // tells the frame; without a frame the client area takes this size.
  static constexpr QSize kOuterSize{512, 575};
  // The layout's position until the settings move the window.
  static constexpr QPoint kLayoutPosition{644, 239};

  // Builds the controls with the settings of the layout; the window is still
  // hidden and the timer stopped. The entry point runs FormCreate next.
  explicit TMainForm(QWidget* parent = nullptr);
  ~TMainForm() override;

  // Start-up, in its fixed order; ends by starting the 10 ms timer, so no
  // tick runs before it has returned.
  void FormCreate();
  // Shut-down when the user closes the window.
  void FormClose(QCloseEvent& Action);
  // Holds the window at its fixed outer size.
  void FormResize();
  // Runs when the user picks or types a port or a baud rate: opens the port
  // named in the port box (or the one last tried) at the chosen rate.
  void ComPortsChange();
  // Closes the port and lists the serial ports that can be opened now.
  void GetAvailableComPorts();
  void Timer1Timer();
  // Each serves all four panels; a sender that is none of the panels' buttons
  // does nothing.
  void btnLoadClick(QObject* Sender);
  void btnUnloadClick(QObject* Sender);

  void UpdateIndicators(int drive, int headLoad, int track) override;
  void ReportPendingPortError() override;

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
  QTimer Timer1;
  std::unique_ptr<FileChooser> OpenDialog;

  // The state the handlers share.
  DriveTable drives;
  QtSerialPort port;
  CommandServer server{drives, port, *this};
  QString portName;
  bool startingUp = false;
  bool portErrorPending = false;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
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

  void LoadStoredSettings();
  // The error text when the settings could not be stored.
  [[nodiscard]] std::optional<QString> SaveStoredSettings() const;
  // What a panel shows while its drive holds no image.
  void ShowPanelEmpty(Panel& panel);

  void BuildTopRow();
  void BuildPanels();
  void BuildBottomRow();
  void WireEvents();
  // The drive whose panel holds the control, or -1.
  [[nodiscard]] int DriveOf(const QObject* control, QPushButton* Panel::*role) const;

  std::array<Panel, 4> panels_{};
};

}  // namespace dorvane
