/*
 * Builds one drive's panel and switches it between its loaded and empty looks. The constructor
 * places the controls, and the Show methods then change what they display. Which of Load and
 * Unload is enabled doubles as the record of whether the panel holds an image, and TakesAnImage
 * reads it from there. The panel loads nothing itself: button presses and right clicks leave as
 * signals, and the window answers by calling the Show methods.
 */
#include "main/drive_panel.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>

#include "main/bevel.h"
#include "main/colours.h"
#include "main/controls.h"
#include "main/gauge.h"
#include "main/lamp.h"

namespace dorvane {

namespace {

constexpr QSize kFrameSize{477, 105};
constexpr int kInitialMaxTrack = 76;
// The free end of the lamps' row, right of Head Load.
constexpr int kProtectedCaptionX = 390;

// A padlock, drawn so that it needs no image file and reads at 16 pixels.
QIcon LockIcon() {
  QPixmap pixmap(16, 16);
  // A new pixmap's contents are undefined, so it is cleared before anything is drawn.
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor ink(clRed);
  p.setPen(QPen(ink.darker(130), 2));
  p.setBrush(Qt::NoBrush);
  // Angles count in sixteenths of a degree, so 180 * 16 is the upper half of the ellipse. Its ends
  // lie at (4, 6) and (12, 6), where the two lines carry the shackle down to y 8, just under the
  // body's top edge at 7.5.
  p.drawArc(QRectF(4, 1.5, 8, 9), 0, 180 * 16);
  p.drawLine(QPointF(4, 6), QPointF(4, 8));
  p.drawLine(QPointF(12, 6), QPointF(12, 8));
  p.setPen(Qt::NoPen);
  p.setBrush(ink);
  p.drawRoundedRect(QRectF(2, 7.5, 12, 8), 1.5, 1.5);
  p.setBrush(QColor(clWhite));
  p.drawEllipse(QPointF(8, 11.5), 1.5, 1.5);
  return QIcon(pixmap);
}

}  // namespace

DrivePanel::DrivePanel(int drive, const PanelPlaces& at, QWidget* window)
    : QWidget(window), drive_(drive) {
  setGeometry({at.bevelAt, kFrameSize});
  // The table's places are the window's; the controls are the panel's.
  const QPoint origin = at.bevelAt;
  // Drive 0's Load button, at (32, 108) in the window with its frame at (12, 48), lands at (20,
  // 60) in the panel.
  const auto in = [origin](QPoint place) { return place - origin; };
  const QString n = QString::number(drive);

  // Created first, so it lies beneath the panel's other controls.
  auto* bevel = Place<Bevel>(this, QLatin1String(at.bevel), {QPoint(0, 0), kFrameSize});
  PlaceLabel(this, at.title, in(at.titleAt), {57, 22}, QStringLiteral("Disk ") + n,
             UiFont(QStringLiteral("Arial"), 19, true));
  PlaceLabel(this, at.trackCaption, in(at.trackCaptionAt), {35, 16}, QStringLiteral("Track"),
             SansSerif13());

  track_ = PlaceField(this, QStringLiteral("txtTrack") + n, {in(at.trackAt), QSize(37, at.trackHeight)});
  track_->setFrame(false);
  // On the caption's line, as a borderless field of the original draws it.
  track_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  track_->setFont(SansSerif13(true));
  QPalette trackPalette = track_->palette();
  trackPalette.setColor(QPalette::Base, QColor(clBlack));
  trackPalette.setColor(QPalette::Text, QColor(clWhite));
  track_->setPalette(trackPalette);

  graph_ = Place<Gauge>(this, QStringLiteral("trkGraph") + n, {in(at.graphAt), QSize(261, 12)});
  graph_->setMaxValue(kInitialMaxTrack);

  file_ = PlaceField(this, QStringLiteral("txtFile") + n, {in(at.fileAt), QSize(441, 21)});
  lock_ = file_->addAction(LockIcon(), QLineEdit::TrailingPosition);
  lock_->setObjectName(QStringLiteral("actLock") + n);
  lock_->setVisible(false);
  // A right click anywhere on the panel opens the panel's menu, the fields'
  // own copy menus included.
  file_->setContextMenuPolicy(Qt::NoContextMenu);
  track_->setContextMenuPolicy(Qt::NoContextMenu);

  load_ = new QPushButton(QStringLiteral("Load"), this);
  load_->setObjectName(QStringLiteral("btnLoad") + n);
  load_->setGeometry({in(at.loadAt), QSize(45, 25)});
  unload_ = new QPushButton(QStringLiteral("Unload"), this);
  unload_->setObjectName(QStringLiteral("btnUnload") + n);
  unload_->setGeometry({in(at.unloadAt), QSize(45, 25)});
  unload_->setEnabled(false);
  for (QPushButton* button : {load_, unload_}) button->setAutoDefault(false);
  // The button is passed along because the window finds the panel by comparing this pointer,
  // through IsLoadButton and IsUnloadButton.
  connect(load_, &QPushButton::clicked, this, [this] { emit loadClicked(load_); });
  connect(unload_, &QPushButton::clicked, this, [this] { emit unloadClicked(unload_); });

  PlaceLabel(this, at.enableCaption, in(at.enableCaptionAt), {73, 16}, QStringLiteral("Disk Enable"),
             SansSerif13());
  enable_ = Place<Lamp>(this, QStringLiteral("ledEnable") + n, {in(at.enableAt), QSize(21, 17)});
  PlaceLabel(this, at.headCaption, in(at.headCaptionAt), {68, 16}, QStringLiteral("Head Load"),
             SansSerif13());
  head_ = Place<Lamp>(this, QStringLiteral("ledHead") + n, {in(at.headAt), QSize(21, 17)});
  protected_ = PlaceLabel(this, "", in({kProtectedCaptionX, at.enableCaptionAt.y()}), {88, 16},
                          QStringLiteral("Write-protected"), SansSerif13());
  // The name ends in the drive's number, so it is set here instead of coming from the table as the
  // other captions' names do.
  protected_->setObjectName(QStringLiteral("lblProtected") + n);
  QPalette warning = protected_->palette();
  warning.setColor(QPalette::WindowText, QColor(clRed));
  protected_->setPalette(warning);
  protected_->hide();
  bevel->lower();
}

// Leaves the track, lamps and protection alone; the window calls ShowProtection straight
// afterwards.
void DrivePanel::ShowLoaded(const QString& shownPath, int maxTrack) {
  graph_->setMaxValue(maxTrack);
  file_->setText(shownPath);
  load_->setEnabled(false);
  unload_->setEnabled(true);
}

void DrivePanel::ShowEmpty() {
  file_->clear();
  track_->clear();
  // Without the reset, a newly loaded image standing on the track shown last would be taken as
  // shown already by ShowTrack, and the cleared field would stay blank.
  shownTrack_.reset();
  graph_->setProgress(0);
  ShowLamps(false, false);
  ShowProtection(Protection::kNone);
  load_->setEnabled(true);
  unload_->setEnabled(false);
}

// The lock and the caption switch together, and both tips are cleared when the protection ends.
void DrivePanel::ShowProtection(Protection protection) {
  const bool on = protection != Protection::kNone;
  lock_->setVisible(on);
  protected_->setVisible(on);
  const QString tip = protection == Protection::kFile
                          ? QStringLiteral("Write-protected: the image file may not be written")
                          : QStringLiteral("Write-protected: the board's writes are refused");
  lock_->setToolTip(on ? tip : QString());
  protected_->setToolTip(on ? tip : QString());
}

void DrivePanel::contextMenuEvent(QContextMenuEvent* event) {
  // Accepting keeps the event from travelling on to the window.
  event->accept();
  emit menuAsked(event->globalPos());
}

void DrivePanel::ShowLamps(bool enable, bool head) {
  enable_->setColor(enable ? clRed : clGray);
  head_->setColor(head ? clRed : clGray);
}

void DrivePanel::ShowTrack(int track) {
  // An empty shownTrack_ equals no number, so the first track after ShowEmpty is written even when
  // it is 0.
  if (shownTrack_ == track) return;
  shownTrack_ = track;
  // Track 7 becomes " 7" and track 12 stays "12". The text gives the true number even where the
  // bar stops at its maximum.
  track_->setText((track < 10 ? QStringLiteral(" ") : QString()) + QString::number(track));
  graph_->setProgress(track);
}

QString DrivePanel::shownPath() const { return file_->text(); }

bool DrivePanel::TakesAnImage() const { return load_->isEnabled(); }

bool DrivePanel::IsLoadButton(const QObject* control) const { return control == load_; }

bool DrivePanel::IsUnloadButton(const QObject* control) const { return control == unload_; }

// The window passes the result on as the next panel's previous, which links the panels into one
// chain.
QWidget* DrivePanel::ChainTabOrder(QWidget* previous) {
  setTabOrder(previous, load_);
  setTabOrder(load_, unload_);
  return unload_;
}

}  // namespace dorvane
