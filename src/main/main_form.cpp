#include "main/main_form.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDropEvent>
#include <QMimeData>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>

#include "main/app_icon.h"
#include "main/bevel.h"
#include "main/colours.h"
#include "main/error_report.h"
#include "main/gauge.h"
#include "main/lamp.h"

namespace dorvane {

namespace {

constexpr int kInitialMaxTrack = 76;
// The layout reaches x 489 (the frames' right edge) and y 525 (the version
// line); the client area never gets smaller than that with its margin.
constexpr QSize kLayoutExtent{489 + 12, 525 + 12};

// "MS Sans Serif" is a Windows font. Where it is missing, Arial's metrics
// (Liberation Sans on Linux) come closest, then whatever sans-serif the
// platform has; asking fontconfig for the missing name itself would give the
// platform default at once, which is wider.
QFont UiFont(const QString& family, int pixelSize, bool bold = false) {
  const QString arial = QStringLiteral("Arial");
  QFont font(QFontDatabase::hasFamily(family) ? family : arial);
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(pixelSize);
  font.setBold(bold);
  return font;
}

QFont SansSerif11() { return UiFont(QStringLiteral("MS Sans Serif"), 11); }
QFont SansSerif13(bool bold = false) { return UiFont(QStringLiteral("MS Sans Serif"), 13, bold); }

template <class Widget>
Widget* Place(QWidget* parent, const char* name, QRect geometry) {
  auto* widget = new Widget(parent);
  widget->setObjectName(QLatin1String(name));
  widget->setGeometry(geometry);
  return widget;
}

// A label sizes itself to its caption; the sizes in the layout are those of
// the captions in the original font, so they hold unless the font in use needs
// more room.
QLabel* PlaceLabel(QWidget* parent, const char* name, QPoint at, QSize size, const QString& caption,
                   const QFont& font) {
  auto* label = new QLabel(caption, parent);
  label->setObjectName(QLatin1String(name));
  label->setFont(font);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, QColor(clWhite));
  label->setPalette(palette);
  label->setGeometry(QRect(at, size.expandedTo(label->sizeHint())));
  return label;
}

QComboBox* PlaceCombo(QWidget* parent, const char* name, QRect geometry) {
  auto* combo = Place<QComboBox>(parent, name, geometry);
  combo->setEditable(true);
  // An edit field with a list: typing chooses, it adds no entries.
  combo->setInsertPolicy(QComboBox::NoInsert);
  combo->setMaxVisibleItems(8);
  return combo;
}

QLineEdit* PlaceField(QWidget* parent, const QString& name, QRect geometry) {
  auto* field = new QLineEdit(parent);
  field->setObjectName(name);
  field->setGeometry(geometry);
  field->setReadOnly(true);
  field->setFocusPolicy(Qt::ClickFocus);
  return field;
}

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

// Exact per panel: they do not follow one step.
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

TMainForm::TMainForm(QWidget* parent)
    : QWidget(parent), OpenDialog(std::make_unique<DiskImageDialog>()) {
  setWindowTitle(QStringLiteral("Dorvane"));
  setWindowIcon(AppIcon());
  setFont(SansSerif11());
  move(kLayoutPosition);
  resize(kOuterSize);

  BuildTopRow();
  BuildPanels();
  BuildBottomRow();
  WireEvents();
  setAcceptDrops(true);
  indicatorRefresh_.setSingleShot(true);
  indicatorRefresh_.setTimerType(Qt::PreciseTimer);
  connect(&indicatorRefresh_, &QTimer::timeout, this, &TMainForm::RefreshIndicators);
}

TMainForm::~TMainForm() = default;

void TMainForm::BuildTopRow() {
  Label1 = PlaceLabel(this, "Label1", {16, 16}, {46, 13}, QStringLiteral("COM Port"), SansSerif11());
  ComPorts = PlaceCombo(this, "ComPorts", {68, 16, 65, 21});
  Label19 =
      PlaceLabel(this, "Label19", {220, 16}, {51, 13}, QStringLiteral("Baud Rate"), SansSerif11());
  baudRates = PlaceCombo(this, "baudRates", {276, 12, 65, 21});
  for (const BaudChoice& choice : kBaudTable) baudRates->addItem(QLatin1String(choice.text));
  // Nothing shows until start-up selects an entry.
  baudRates->setCurrentIndex(-1);
}

void TMainForm::BuildPanels() {
  const QFont titleFont = UiFont(QStringLiteral("Arial"), 19, true);
  for (int d = 0; d < 4; ++d) {
    const PanelPlaces& at = kPanels[static_cast<std::size_t>(d)];
    const QString n = QString::number(d);
    // Created first, so it lies beneath the panel's other controls.
    auto* bevel = Place<Bevel>(this, at.bevel, {at.bevelAt, QSize(477, 105)});
    PlaceLabel(this, at.title, at.titleAt, {57, 22}, QStringLiteral("Disk ") + n, titleFont);
    PlaceLabel(this, at.trackCaption, at.trackCaptionAt, {35, 16}, QStringLiteral("Track"),
               SansSerif13());

    Panel& panel = panels_[static_cast<std::size_t>(d)];
    panel.track = PlaceField(this, QStringLiteral("txtTrack") + n, {at.trackAt, QSize(37, at.trackHeight)});
    panel.track->setFrame(false);
    // On the caption's line, as a borderless field of the original draws it.
    panel.track->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    panel.track->setFont(SansSerif13(true));
    QPalette trackPalette = panel.track->palette();
    trackPalette.setColor(QPalette::Base, QColor(clBlack));
    trackPalette.setColor(QPalette::Text, QColor(clWhite));
    panel.track->setPalette(trackPalette);

    panel.graph = new Gauge(this);
    panel.graph->setObjectName(QStringLiteral("trkGraph") + n);
    panel.graph->setGeometry({at.graphAt, QSize(261, 12)});
    panel.graph->setMaxValue(kInitialMaxTrack);

    panel.file = PlaceField(this, QStringLiteral("txtFile") + n, {at.fileAt, QSize(441, 21)});

    panel.load = new QPushButton(QStringLiteral("Load"), this);
    panel.load->setObjectName(QStringLiteral("btnLoad") + n);
    panel.load->setGeometry({at.loadAt, QSize(45, 25)});
    panel.unload = new QPushButton(QStringLiteral("Unload"), this);
    panel.unload->setObjectName(QStringLiteral("btnUnload") + n);
    panel.unload->setGeometry({at.unloadAt, QSize(45, 25)});
    panel.unload->setEnabled(false);
    for (QPushButton* button : {panel.load, panel.unload}) button->setAutoDefault(false);

    PlaceLabel(this, at.enableCaption, at.enableCaptionAt, {73, 16}, QStringLiteral("Disk Enable"),
               SansSerif13());
    panel.enable = new Lamp(this);
    panel.enable->setObjectName(QStringLiteral("ledEnable") + n);
    panel.enable->setGeometry({at.enableAt, QSize(21, 17)});
    PlaceLabel(this, at.headCaption, at.headCaptionAt, {68, 16}, QStringLiteral("Head Load"),
               SansSerif13());
    panel.head = new Lamp(this);
    panel.head->setObjectName(QStringLiteral("ledHead") + n);
    panel.head->setGeometry({at.headAt, QSize(21, 17)});
    bevel->lower();
  }

  const auto label = [this](const char* name) { return findChild<QLabel*>(QLatin1String(name)); };
  const auto bevel = [this](const char* name) { return findChild<Bevel*>(QLatin1String(name)); };
  Bevel1 = bevel("Bevel1");
  Bevel2 = bevel("Bevel2");
  Bevel3 = bevel("Bevel3");
  Bevel4 = bevel("Bevel4");
  Label2 = label("Label2");
  Label3 = label("Label3");
  Label4 = label("Label4");
  Label5 = label("Label5");
  Label6 = label("Label6");
  Label7 = label("Label7");
  Label8 = label("Label8");
  Label9 = label("Label9");
  Label10 = label("Label10");
  Label11 = label("Label11");
  Label12 = label("Label12");
  Label13 = label("Label13");
  Label14 = label("Label14");
  Label15 = label("Label15");
  Label16 = label("Label16");
  Label17 = label("Label17");

  const auto bind = [this](auto Panel::*role, auto*& d0, auto*& d1, auto*& d2, auto*& d3) {
    d0 = panels_[0].*role;
    d1 = panels_[1].*role;
    d2 = panels_[2].*role;
    d3 = panels_[3].*role;
  };
  bind(&Panel::track, txtTrack0, txtTrack1, txtTrack2, txtTrack3);
  bind(&Panel::graph, trkGraph0, trkGraph1, trkGraph2, trkGraph3);
  bind(&Panel::file, txtFile0, txtFile1, txtFile2, txtFile3);
  bind(&Panel::load, btnLoad0, btnLoad1, btnLoad2, btnLoad3);
  bind(&Panel::unload, btnUnload0, btnUnload1, btnUnload2, btnUnload3);
  bind(&Panel::enable, ledEnable0, ledEnable1, ledEnable2, ledEnable3);
  bind(&Panel::head, ledHead0, ledHead1, ledHead2, ledHead3);
}

void TMainForm::BuildBottomRow() {
  Label20 = PlaceLabel(this, "Label20", {16, 512}, {0, 13}, QStringLiteral("Dorvane v1.41"),
                       SansSerif11());
}

void TMainForm::WireEvents() {
  // Only what the user does: the selections the program makes raise nothing.
  for (QComboBox* box : {ComPorts, baudRates}) {
    connect(box, &QComboBox::activated, this, [this] { ComPortsChange(); });
    connect(box->lineEdit(), &QLineEdit::textEdited, this, [this] { ComPortsChange(); });
  }
  for (const Panel& panel : panels_) {
    connect(panel.load, &QPushButton::clicked, this, [this, b = panel.load] { btnLoadClick(b); });
    connect(panel.unload, &QPushButton::clicked, this,
            [this, b = panel.unload] { btnUnloadClick(b); });
  }
  connect(&session, &ServingThread::driveActivity, this, &TMainForm::OnDriveActivity);
  // Queued: the reports run a modal loop, which must not open inside the
  // session's handling of a block.
  connect(&session, &ServingThread::portFailed, this, &TMainForm::ReportPendingPortError,
          Qt::QueuedConnection);
  connect(&session, &ServingThread::imageDetached, this, &TMainForm::ReportDetachedImage,
          Qt::QueuedConnection);

  QWidget* order[] = {ComPorts,  baudRates,  btnLoad0,  btnUnload0, btnLoad1,
                      btnUnload1, btnLoad2, btnUnload2, btnLoad3,  btnUnload3};
  for (std::size_t i = 0; i + 1 < std::size(order); ++i) setTabOrder(order[i], order[i + 1]);
}

void TMainForm::FormCreate() {
  LoadStoredSettings();
  GetAvailableComPorts();
  startingUp = true;
  ComPortsChange();
  startingUp = false;
}

void TMainForm::FormClose(QCloseEvent& Action) {
  session.CloseAllImages();
  session.ClosePort();
  // The images and the port are closed already, and the report tells the
  // user what was not saved: a window that stayed open now could only be
  // killed.
  if (const Status saved = SaveStoredSettings(); !saved.ok()) {
    if (reportOnClose)
      ShowErrorReport(this, QString::fromStdString(saved.error()));
    else
      qWarning("%s", qPrintable(QString::fromStdString(saved.error())));
  }
  Action.accept();
}

void TMainForm::FormResize() {
  // Where the platform reports the frame, the outer bounds stay at their
  // size; the client area never shrinks below the layout.
  const QSize frame = frameGeometry().size() - geometry().size();
  const QSize client = (kOuterSize - frame).expandedTo(kLayoutExtent);
  if (minimumSize() != client || maximumSize() != client) setFixedSize(client);
  if (size() != client) resize(client);
}

int TMainForm::DriveOf(const QObject* control, QPushButton* Panel::*role) const {
  for (int d = 0; d < 4; ++d)
    if (control != nullptr && control == panels_[static_cast<std::size_t>(d)].*role) return d;
  return -1;
}

void TMainForm::btnLoadClick(QObject* Sender) {
  const int d = DriveOf(Sender, &Panel::load);
  if (d < 0) return;
  Panel& panel = panels_[static_cast<std::size_t>(d)];

  const std::optional<QString> chosen = OpenDialog->Execute(this, panel.file->text());
  if (!chosen) return;
  LoadIntoPanel(d, *chosen);
}

void TMainForm::LoadIntoPanel(int d, const QString& chosen) {
  Panel& panel = panels_[static_cast<std::size_t>(d)];
  const std::string path = chosen.toStdString();
  if (const Status loaded = session.LoadImage(d, path); !loaded.ok()) {
    ShowErrorReport(this, QString::fromStdString(loaded.error()));
    return;
  }
  panel.graph->setMaxValue(session.drives().driveMaxTrack(d));
  panel.file->setText(QString::fromStdString(ShortenDisplayPath(path)));
  panel.load->setEnabled(false);
  panel.unload->setEnabled(true);
}

void TMainForm::btnUnloadClick(QObject* Sender) {
  const int d = DriveOf(Sender, &Panel::unload);
  if (d < 0) return;
  Panel& panel = panels_[static_cast<std::size_t>(d)];

  session.UnloadImage(d);
  ShowPanelEmpty(panel);
}

void TMainForm::ShowPanelEmpty(Panel& panel) {
  panel.file->clear();
  panel.track->clear();
  panel.graph->setProgress(0);
  panel.enable->setColor(clGray);
  panel.head->setColor(clGray);
  panel.load->setEnabled(true);
  panel.unload->setEnabled(false);
}

void TMainForm::UpdateIndicators(int drive, int headLoad, int track) {
  const QString trackText = (track < 10 ? QStringLiteral(" ") : QString()) + QString::number(track);
  // The range test comes first: the drive table folds drive numbers into its
  // 16 slots.
  const bool shown = drive >= 0 && drive <= 3 && session.drives().DriveLoaded(drive);
  for (int d = 0; d < 4; ++d) {
    Panel& panel = panels_[static_cast<std::size_t>(d)];
    const bool lit = shown && d == drive;
    if (lit) {
      panel.track->setText(trackText);
      panel.graph->setProgress(track);
    }
    panel.enable->setColor(lit ? clRed : clGray);
    panel.head->setColor(lit && headLoad != 0 ? clRed : clGray);
  }
}

void TMainForm::OnDriveActivity(const DriveActivity& activity) {
  const std::size_t slot =
      activity.drive >= 0 && activity.drive <= 3 ? static_cast<std::size_t>(activity.drive) : 4;
  pendingActivity_[slot] = {++activitySeq_, activity};
  if (indicatorRefresh_.isActive()) return;
  const qint64 since = sinceRefresh_.isValid() ? sinceRefresh_.elapsed() : kRefreshMs;
  indicatorRefresh_.start(static_cast<int>(std::max<qint64>(0, kRefreshMs - since)));
}

// Replays the latest request of each panel in their order, the last request
// of all last: the panels end as if every request had been shown.
void TMainForm::RefreshIndicators() {
  sinceRefresh_.restart();
  for (;;) {
    PendingActivity* next = nullptr;
    for (PendingActivity& p : pendingActivity_)
      if (p.seq > shownSeq_ && (next == nullptr || p.seq < next->seq)) next = &p;
    if (next == nullptr) break;
    shownSeq_ = next->seq;
    const DriveActivity& a = next->activity;
    UpdateIndicators(a.drive, a.headLoaded ? 255 : 0, a.track);
  }
}

void TMainForm::ReportPendingPortError(const QString& error) {
  QString text = QStringLiteral("COM Port error. Baud rate may not be supported.");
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

int TMainForm::DropTarget(const QDropEvent& event, QString* path) const {
  const QList<QUrl> urls = event.mimeData()->urls();
  if (urls.size() != 1 || !urls.front().isLocalFile()) return -1;
  const QPoint at = event.position().toPoint();
  const Bevel* frames[] = {Bevel4, Bevel1, Bevel2, Bevel3};
  for (int d = 0; d < 4; ++d) {
    // A panel that holds an image takes no drop, as its Load button is off.
    if (!frames[d]->geometry().contains(at) || !panels_[static_cast<std::size_t>(d)].load->isEnabled())
      continue;
    *path = urls.front().toLocalFile();
    return d;
  }
  return -1;
}

void TMainForm::dragEnterEvent(QDragEnterEvent* event) {
  // Accepted over the whole window; each move then says where a drop lands.
  if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void TMainForm::dragMoveEvent(QDragMoveEvent* event) {
  QString path;
  if (DropTarget(*event, &path) >= 0)
    event->acceptProposedAction();
  else
    event->ignore();
}

void TMainForm::dropEvent(QDropEvent* event) {
  QString path;
  const int d = DropTarget(*event, &path);
  if (d < 0) {
    event->ignore();
    return;
  }
  event->acceptProposedAction();
  LoadIntoPanel(d, path);
}

void TMainForm::paintEvent(QPaintEvent*) {
  QPainter(this).fillRect(rect(), QColor(clBlack));
}

}  // namespace dorvane
