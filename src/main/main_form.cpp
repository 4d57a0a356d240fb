/*
 * Runs the main window: it turns clicks, menu choices and drops into calls on the serving session,
 * and shows the session's state in the drive panels and the version line. The constructor builds
 * the controls and connects the signals; FormCreate must follow it to restore the settings and
 * open the port. Drive activity goes into indicators_ at once but is painted through a throttled
 * timer. Closing the window records the loaded disks, shuts the images and the port, and then
 * saves the settings.
 */
#include "main/main_form.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPointer>
#include <cstdio>

#include "main/app_icon.h"
#include "main/colours.h"
#include "main/controls.h"
#include "main/drive_panel.h"
#include "main/error_report.h"
#include "main/port_boxes.h"
#include "main/window_settings.h"
#include "serial_port/adapter_info.h"
#include "serial_port/qt_serial_port.h"

namespace dorvane {

namespace {

// The layout reaches x 489 (the frames' right edge) and y 525 (the version
// line); the client area never gets smaller than that with its margin.
constexpr QSize kLayoutExtent{489 + 12, 525 + 12};

// The version line while the line has a hint; white otherwise.
constexpr QRgb kLineHintColour = qRgb(255, 176, 0);

// The panels, drive 0 to 3, from the top.
constexpr std::array<PanelPlaces, 4> kPanels{{
    {"Bevel4", {12, 48}, "Label2", {28, 56}, "Label17", {128, 60}, {168, 60}, 25, {208, 62},
     {28, 80}, {32, 108}, {84, 108}, "Label15", {160, 112}, {236, 112}, "Label16", {288, 112},
     {360, 112}},
    {"Bevel1", {12, 164}, "Label3", {28, 172}, "Label6", {128, 176}, {168, 176}, 24, {208, 176},
     {28, 196}, {32, 224}, {84, 224}, "Label4", {160, 228}, {236, 228}, "Label5", {288, 228},
     {360, 228}},
    {"Bevel2", {12, 280}, "Label10", {28, 288}, "Label9", {128, 292}, {168, 292}, 24, {208, 294},
     {28, 312}, {32, 340}, {84, 340}, "Label7", {160, 344}, {236, 344}, "Label8", {288, 344},
     {360, 344}},
    {"Bevel3", {12, 396}, "Label14", {28, 408}, "Label13", {128, 412}, {168, 412}, 24, {208, 414},
     {28, 432}, {32, 460}, {84, 460}, "Label11", {160, 464}, {236, 464}, "Label12", {288, 464},
     {360, 464}},
}};

}  // namespace

// The session is held by reference and must outlive the window. No port is opened and no image
// loaded here; that waits for FormCreate.
TMainForm::TMainForm(ServingThread& session, QWidget* parent)
    : QWidget(parent), session_(session), fileChooser_(std::make_unique<DiskImageDialog>()) {
  setWindowTitle(QStringLiteral("Dorvane"));
  setWindowIcon(AppIcon());
  setFont(SansSerif11());
  move(kLayoutPosition);
  resize(kOuterSize);

  QWidget* tabbed = BuildTopRow();
  BuildPanels(tabbed);
  BuildBottomRow();
  WireEvents();
  setAcceptDrops(true);
  // Single shot, because OnDriveActivity starts it anew when the throttle asks for another
  // painting.
  indicatorRefresh_.setSingleShot(true);
  indicatorRefresh_.setTimerType(Qt::PreciseTimer);
  connect(&indicatorRefresh_, &QTimer::timeout, this, &TMainForm::RefreshIndicators);
  silenceCheck_.setSingleShot(true);
  connect(&silenceCheck_, &QTimer::timeout, this, &TMainForm::CheckLine);
}

TMainForm::~TMainForm() = default;

// Returns the last box in the tab order, so that BuildPanels can continue the chain from it.
QWidget* TMainForm::BuildTopRow() {
  PlaceLabel(this, "Label1", {16, 16}, {46, 13}, QStringLiteral("COM Port"), SansSerif11());
  QComboBox* ports = PlaceCombo(this, "ComPorts", {68, 16, 65, 21});
  PlaceLabel(this, "Label19", {220, 16}, {51, 13}, QStringLiteral("Baud Rate"), SansSerif11());
  QComboBox* rates = PlaceCombo(this, "baudRates", {276, 12, 65, 21});
  // The entries keep the table's order, so an entry's place in the list is its index in
  // kBaudTable.
  for (const BaudChoice& choice : kBaudTable) rates->addItem(QLatin1String(choice.text));
  // Nothing shows until start-up selects an entry.
  rates->setCurrentIndex(-1);
  portBoxes_ = std::make_unique<PortBoxes>(*ports, *rates);

  // Only what the user does: the selections the program makes raise nothing.
  for (QComboBox* box : {ports, rates}) {
    connect(box, &QComboBox::activated, this, [this] { ComPortsChange(); });
    connect(box->lineEdit(), &QLineEdit::textEdited, this, [this] { ComPortsChange(); });
  }
  setTabOrder(ports, rates);
  return rates;
}

void TMainForm::BuildPanels(QWidget* tabbed) {
  for (int d = 0; d < 4; ++d) {
    auto* panel = new DrivePanel(d, kPanels[static_cast<std::size_t>(d)], this);
    // A panel's index in panels_ is its drive number, which SetWriteProtect relies on.
    panels_[static_cast<std::size_t>(d)] = panel;
    connect(panel, &DrivePanel::loadClicked, this, &TMainForm::btnLoadClick);
    connect(panel, &DrivePanel::unloadClicked, this, &TMainForm::btnUnloadClick);
    // Queued: the menu runs a loop of its own.
    connect(panel, &DrivePanel::menuAsked, this, [this, d](const QPoint& at) { PanelMenu(d, at); },
            Qt::QueuedConnection);
    tabbed = panel->ChainTabOrder(tabbed);
  }
}

void TMainForm::BuildBottomRow() {
  // The width of 0 is deliberate: PlaceLabel widens a label to what its caption needs.
  PlaceLabel(this, "Label20", {16, 512}, {0, 13}, QStringLiteral("Dorvane v1.41"), SansSerif11());
}

void TMainForm::CheckLine() {
  // The report arrives through a callback. Should the window be gone by then, the pointer is null
  // and the report is dropped.
  QPointer<TMainForm> self(this);
  session_.RequestLine([self](const LineReport& report) {
    if (self) self->ShowLine(report);
  });
}

// Rebuilds the tip shared by the port box and the version line, and colours that line when there
// is a hint. While an open port has received nothing, the timer is set for the rest of the silence
// period; a fraction of a millisecond is rounded up, so that the check does not come before the
// hint is due.
void TMainForm::ShowLine(const LineReport& report) {
  // A quiet line sends nothing to look at: its one hint is due by the clock.
  if (report.portOpen && report.counters.bytesIn == 0 && report.sinceOpen < kSilenceHintAfter)
    silenceCheck_.start(static_cast<int>(
        std::chrono::ceil<std::chrono::milliseconds>(kSilenceHintAfter - report.sinceOpen).count()));
  // The adapter is looked up again when the port's name changes or a closed port has opened, not
  // at each report. The two fields below hold the previous report's values, so they must be
  // updated after this test.
  if (report.portName != adapterPort_ || (report.portOpen && !adapterPortOpen_))
    adapterText_ = report.portName.isEmpty() ? QString() : AdapterText(DescribeAdapter(report.portName));
  adapterPort_ = report.portName;
  adapterPortOpen_ = report.portOpen;

  const std::vector<LineHint> hints = LineHints(report);
  QStringList lines;
  for (const LineHint& hint : hints) lines << QStringLiteral("Check: ") + QString::fromStdString(hint.text);
  // An empty line sets the hints apart from the summary below them.
  if (!lines.isEmpty()) lines << QString();
  if (report.portOpen)
    lines << QString::fromStdString(LineSummary(report.counters));
  else
    lines << (report.portName.isEmpty() ? QStringLiteral("no port open")
                                        : report.portName + QStringLiteral(" is not open"));
  if (!adapterText_.isEmpty()) lines << QStringLiteral("adapter: ") + adapterText_;
  const QString tip = lines.join(QLatin1Char('\n'));

  // Both are found by object name, so these strings must match the ones given in BuildTopRow and
  // BuildBottomRow.
  auto* ports = findChild<QComboBox*>(QStringLiteral("ComPorts"));
  auto* version = findChild<QLabel*>(QStringLiteral("Label20"));
  if (ports && ports->toolTip() != tip) ports->setToolTip(tip);
  if (version) {
    QPalette palette = version->palette();
    const QColor colour(hints.empty() ? clWhite : kLineHintColour);
    // The palette and tips are touched only on a change, since reports may follow one another
    // closely while the line is busy.
    if (palette.color(QPalette::WindowText) != colour) {
      palette.setColor(QPalette::WindowText, colour);
      version->setPalette(palette);
    }
    if (version->toolTip() != tip) version->setToolTip(tip);
  }
}

void TMainForm::WireEvents() {
  connect(&session_, &ServingThread::driveActivity, this, &TMainForm::OnDriveActivity);
  // The line is looked at when it has moved or the port has changed, so an
  // idle line wakes nobody.
  connect(&session_, &ServingThread::lineActive, this, &TMainForm::CheckLine);
  connect(&session_, &ServingThread::stateChanged, this, &TMainForm::CheckLine);
  // Queued: the reports run a modal loop, which must not open inside the
  // session's handling of a block.
  connect(&session_, &ServingThread::portFailed, this, &TMainForm::ReportPendingPortError,
          Qt::QueuedConnection);
  connect(&session_, &ServingThread::imageDetached, this, &TMainForm::ReportDetachedImage,
          Qt::QueuedConnection);
  connect(&session_, &ServingThread::imageTrouble, this, &TMainForm::ReportImageTrouble,
          Qt::QueuedConnection);
}

QString TMainForm::portName() const { return portBoxes_->portName(); }

void TMainForm::setPortName(const QString& name) { portBoxes_->setPortName(name); }

// Takes ownership and replaces the standard dialog. The chooser must not be null, as btnLoadClick
// uses it unchecked.
void TMainForm::setFileChooser(std::unique_ptr<FileChooser> chooser) { fileChooser_ = std::move(chooser); }

// The order matters: the stored port and rate go into the boxes first, then the available ports
// are listed, and ComPortsChange finally opens what the boxes hold. startingUp is set for that one
// call and silences the report of a port that does not open; later calls come from the user and do
// report.
void TMainForm::FormCreate() {
  LoadStoredSettings();
  GetAvailableComPorts();
  startingUp = true;
  ComPortsChange();
  startingUp = false;
}

void TMainForm::FormClose(QCloseEvent& Action) {
  // Taken before the images close, to be loaded again at the next start.
  const std::array<PanelDisk, 4> disks = PanelDisks();
  session_.CloseAllImages();
  session_.ClosePort();
  // The images and the port are closed already, and the report tells the
  // user what was not saved: a window that stayed open now could only be
  // killed.
  if (const Status saved = SaveStoredSettings(disks); !saved.ok()) {
    // With reports switched off the error goes to the log, because a modal box would hold up the
    // close until somebody answered it.
    if (reportOnClose_)
      ShowErrorReport(this, QString::fromStdString(saved.error()));
    else
      qWarning("%s", qPrintable(QString::fromStdString(saved.error())));
  }
  Action.accept();
}

// Fixes the client area at the outer size less the frame. It runs on resize, move and show, since
// the frame's size may become known at any of them.
void TMainForm::FormResize() {
  // Where the platform reports the frame, the outer bounds stay at their
  // size; the client area never shrinks below the layout.
  const QSize frame = frameGeometry().size() - geometry().size();
  // Before the window is framed the difference is zero and the client gets the full outer size.
  // However thick the frame is, the result is at least 501 by 537.
  const QSize client = (kOuterSize - frame).expandedTo(kLayoutExtent);
  // setFixedSize and resize can raise another resize event, which leads back here. The comparisons
  // end that loop once the sizes agree.
  if (minimumSize() != client || maximumSize() != client) setFixedSize(client);
  if (size() != client) resize(client);
}

// Leaves the port closed, so the caller has to open it again, as FormCreate does through
// ComPortsChange.
void TMainForm::GetAvailableComPorts() {
  // Our own port must be free to be probed and listed.
  session_.ClosePort();
  portBoxes_->List(GetAvailablePortNames());
}

// Runs for a pick or an edit in either box, and once from FormCreate. The outcome of opening goes
// back to the boxes.
void TMainForm::ComPortsChange() {
  const QString port = portBoxes_->ChosenPort();
  // A port missing at start-up is never reported.
  if (!session_.OpenPort(port, BaudRateForIndex(portBoxes_->selectedRate()), !startingUp).ok())
    portBoxes_->OpenFailed();
  else
    portBoxes_->Serving();
}

void TMainForm::LoadStoredSettings() {
  std::optional<QString> problem;
  const WindowSettings stored = LoadWindowSettings(&problem);
  // Told once, where a dialog cannot hold up the start: the window starts
  // with its defaults either way, and saves a fresh file at close.
  if (problem)
    std::fprintf(stderr, "dorvane: the settings file cannot be used: %s\n", problem->toLocal8Bit().constData());
  portBoxes_->setPortName(stored.port.comName);
  // -1 stands for no rate selected. SaveStoredSettings turns a negative index back into an absent
  // value, so having no choice survives a restart.
  portBoxes_->SelectRate(stored.port.baudIndex.value_or(-1));
  move(stored.formLeft, stored.formTop);
  LoadStoredDisks(stored.disks);
}

// Loads the stored images again at start-up. One that fails to load is passed over without a
// report, and its panel stays empty while the remaining drives are still tried.
void TMainForm::LoadStoredDisks(const std::array<PanelDisk, 4>& disks) {
  for (DrivePanel* panel : panels_) {
    const int d = panel->drive();
    const PanelDisk& disk = disks[static_cast<std::size_t>(d)];
    if (disk.image.isEmpty()) continue;
    const std::string path = disk.image.toStdString();
    if (!session_.LoadImage(d, path, disk.protect).ok()) continue;
    panel->ShowLoaded(QString::fromStdString(ShortenDisplayPath(path)), session_.drives().driveMaxTrack(d));
    // Asked of the drive instead of taken from disk.protect, since the file may turn out to be
    // protected by itself.
    panel->ShowProtection(session_.drives().DriveProtection(d));
  }
}

// Reads the paths from the session, not from the panels, whose fields hold a shortened form that
// could not be loaded again.
std::array<PanelDisk, 4> TMainForm::PanelDisks() const {
  std::array<PanelDisk, 4> disks;
  const DriveView& drives = session_.drives();
  for (DrivePanel* panel : panels_) {
    const int d = panel->drive();
    // A file's own protection is found again when it is loaded.
    disks[static_cast<std::size_t>(d)] = {QString::fromStdString(drives.ImagePath(d)),
                                          drives.DriveProtection(d) == Protection::kUser};
  }
  return disks;
}

// x() and y() include the window frame, as move() does in LoadStoredSettings, so the window does
// not creep by the frame's thickness from one run to the next.
Status TMainForm::SaveStoredSettings(const std::array<PanelDisk, 4>& disks) const {
  const int baudIndex = portBoxes_->selectedRate();
  return SaveWindowSettings({.port = {.comName = portBoxes_->portName(),
                                      .baudIndex = baudIndex >= 0 ? std::optional(baudIndex) : std::nullopt},
                             .formTop = y(),
                             .formLeft = x(),
                             .disks = disks});
}

// Gives null for a control that is no panel's Load button, and btnLoadClick then does nothing.
DrivePanel* TMainForm::PanelOfLoad(const QObject* control) const {
  for (DrivePanel* panel : panels_)
    if (panel->IsLoadButton(control)) return panel;
  return nullptr;
}

DrivePanel* TMainForm::PanelOfUnload(const QObject* control) const {
  for (DrivePanel* panel : panels_)
    if (panel->IsUnloadButton(control)) return panel;
  return nullptr;
}

void TMainForm::btnLoadClick(QObject* Sender) {
  DrivePanel* panel = PanelOfLoad(Sender);
  if (panel == nullptr) return;
  // The dialog starts from the path the panel shows. Cancelling leaves the drive and the panel as
  // they were.
  const std::optional<QString> chosen = fileChooser_->Execute(this, panel->shownPath());
  if (!chosen) return;
  LoadIntoPanel(*panel, *chosen);
}

// Shared by the Load button and by drops. The session loads first; if that fails, the error is
// reported and the panel is left unchanged.
void TMainForm::LoadIntoPanel(DrivePanel& panel, const QString& chosen) {
  const int d = panel.drive();
  const std::string path = chosen.toStdString();
  if (const Status loaded = session_.LoadImage(d, path); !loaded.ok()) {
    ShowErrorReport(this, QString::fromStdString(loaded.error()));
    return;
  }
  // The session gets the full path and the panel a shortened one. The track maximum is that of the
  // image just loaded, so it cannot be asked for earlier.
  panel.ShowLoaded(QString::fromStdString(ShortenDisplayPath(path)), session_.drives().driveMaxTrack(d));
  panel.ShowProtection(session_.drives().DriveProtection(d));
}

void TMainForm::PanelMenu(int drive, const QPoint& globalPos) {
  const DriveView& drives = session_.drives();
  QMenu menu(this);
  menu.setObjectName(QStringLiteral("mnuDrive") + QString::number(drive));
  QAction* protect = menu.addAction(QStringLiteral("Write-protect"));
  protect->setObjectName(QStringLiteral("actProtect") + QString::number(drive));
  protect->setCheckable(true);
  // Set before toggled is connected below. The other way round, opening the menu on a protected
  // drive would itself call SetWriteProtect.
  protect->setChecked(drives.DriveProtected(drive));
  // The user can switch protection on a loaded drive, but not where the file itself is what
  // prevents writing.
  protect->setEnabled(drives.DriveLoaded(drive) && drives.DriveProtection(drive) != Protection::kFile);
  if (drives.DriveProtection(drive) == Protection::kFile)
    protect->setText(QStringLiteral("Write-protected: the image file may not be written"));
  connect(protect, &QAction::toggled, this, [this, drive](bool on) { SetWriteProtect(drive, on); });
  // The menu lives on the stack, so the call has to block until it closes.
  menu.exec(globalPos);
}

void TMainForm::SetWriteProtect(int drive, bool on) {
  if (drive < 0 || drive >= static_cast<int>(panels_.size())) return;
  DrivePanel* panel = panels_[static_cast<std::size_t>(drive)];
  if (const Status set = session_.SetProtected(drive, on); !set.ok())
    ShowErrorReport(this, QStringLiteral("Disk %1: %2").arg(drive).arg(QString::fromStdString(set.error())));
  // Read back from the drive after a failure too, so that the panel shows the protection in force
  // and not the one asked for.
  panel->ShowProtection(session_.drives().DriveProtection(drive));
}

void TMainForm::btnUnloadClick(QObject* Sender) {
  DrivePanel* panel = PanelOfUnload(Sender);
  if (panel == nullptr) return;
  session_.UnloadImage(panel->drive());
  // ShowIndicators paints the panels from indicators_, so the drive's state has to go there as
  // well, or the next refresh could put old lamps or an old track back on the empty panel.
  indicators_.Unloaded(panel->drive());
  panel->ShowEmpty();
}

// Applies one drive's state and paints at once, without the throttle that OnDriveActivity goes
// through. A headLoad other than 0 counts as loaded.
void TMainForm::UpdateIndicators(int drive, int headLoad, int track) {
  indicators_.Apply({drive, headLoad != 0, track}, session_.drives().LoadedDriveMask());
  ShowIndicators();
}

void TMainForm::ShowIndicators() {
  for (DrivePanel* panel : panels_) {
    const int d = panel->drive();
    panel->ShowLamps(indicators_.enable(d), indicators_.head(d));
    // A drive without a known track keeps what its field shows.
    if (const std::optional<int> track = indicators_.track(d)) panel->ShowTrack(*track);
  }
}

// The state is recorded at once, whatever the throttle answers. If it gives no delay, no timer is
// started here, and the change appears whenever ShowIndicators next runs.
void TMainForm::OnDriveActivity(const DriveActivity& activity) {
  indicators_.Apply(activity, session_.drives().LoadedDriveMask());
  if (const std::optional<std::chrono::milliseconds> delay = refreshes_.Changed(Throttle::Clock::now()))
    indicatorRefresh_.start(static_cast<int>(delay->count()));
}

void TMainForm::RefreshIndicators() {
  // Tells the throttle when this painting took place, so that it can time the next one.
  refreshes_.Shown(Throttle::Clock::now());
  ShowIndicators();
}

void TMainForm::ReportPendingPortError(const QString& error) {
  QString text = QStringLiteral("COM Port error. Baud rate may not be supported.");
  // The system's own message, where there is one, follows on a line of its own.
  if (!error.isEmpty()) text += QStringLiteral("\n") + error;
  QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"), text, QMessageBox::Ok, this);
  box.exec();
}

void TMainForm::ReportDetachedImage(int drive, const QString& path) {
  ShowErrorReport(this, QStringLiteral("Disk %1: %2 was renamed or deleted while loaded, so the "
                                       "board's writes to it are refused. Unload the drive and "
                                       "load the image again")
                            .arg(drive)
                            .arg(path));
}

void TMainForm::ReportImageTrouble(int drive, const QString& path, const QString& reason) {
  // Path and reason are filled in by a single call. With two calls in a row, a path containing
  // "%3" would have the reason inserted into it.
  ShowErrorReport(this, QStringLiteral("Disk %1: %2: %3").arg(drive).arg(path, reason));
}

void TMainForm::closeEvent(QCloseEvent* event) { FormClose(*event); }

void TMainForm::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  FormResize();
}

// The frame's size is known only once the window manager has framed the
// window, which shows as a move of the client area.
void TMainForm::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  FormResize();
}

void TMainForm::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  FormResize();
}

// Finds the panel that a drop at this point would load into, or null. A drop counts only if it
// carries exactly one URL and that is a local file. path is written just when a panel is returned.
DrivePanel* TMainForm::DropTarget(const QDropEvent& event, QString* path) const {
  const QList<QUrl> urls = event.mimeData()->urls();
  if (urls.size() != 1 || !urls.front().isLocalFile()) return nullptr;
  // The position and the panels' geometry are both in window coordinates. Drive 0's panel covers x
  // 12 to 488 and y 48 to 152, so a drop at (100, 100) is meant for it.
  const QPoint at = event.position().toPoint();
  for (DrivePanel* panel : panels_) {
    // A panel that holds an image takes no drop, as its Load button is off.
    if (!panel->geometry().contains(at) || !panel->TakesAnImage()) continue;
    *path = urls.front().toLocalFile();
    return panel;
  }
  return nullptr;
}

void TMainForm::dragEnterEvent(QDragEnterEvent* event) {
  // Accepted over the whole window; each move then says where a drop lands.
  if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

// Asks the same question as dropEvent, so the cursor promises a drop just where one would be taken
// at that moment.
void TMainForm::dragMoveEvent(QDragMoveEvent* event) {
  QString path;
  if (DropTarget(*event, &path) != nullptr)
    event->acceptProposedAction();
  else
    event->ignore();
}

void TMainForm::dropEvent(QDropEvent* event) {
  QString path;
  DrivePanel* panel = DropTarget(*event, &path);
  if (panel == nullptr) {
    event->ignore();
    return;
  }
  // The drop is answered before loading, because a failed load opens a modal report that waits for
  // the user.
  event->acceptProposedAction();
  LoadIntoPanel(*panel, path);
}

// The panels paint no background of their own, so this black shows through them and is what their
// white captions stand out against.
void TMainForm::paintEvent(QPaintEvent*) {
  QPainter(this).fillRect(rect(), QColor(clBlack));
}

}  // namespace dorvane
