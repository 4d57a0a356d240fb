// The window as built: every control where the layout puts it, with its
// caption and font, the tab order, the start state and the fixed size.
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <gtest/gtest.h>
#include <algorithm>
#include <string_view>

#include "gui_support.h"
#include "main/app_icon.h"
#include "main/bevel.h"
#include "main/gauge.h"
#include "main/lamp.h"
#include "main/main_form.h"

namespace dorvane {
namespace {

// Compares the window, as its constructor leaves it, with a table of expected controls, then
// checks its start state, painting, fixed size and icon. Each table row is looked up in the form
// by object name, so a renamed control fails even when it looks right. The same table also proves
// that names are unique and picks the real controls out of the focus chain. The fixtures build a
// new session and form for each test, and the form is shown only where resizing is tested.
struct Placed {
  const char* name;
  // Compared with the meta-object's class name, which includes the namespace for the program's own
  // widgets.
  const char* kind;  // class name
  QRect geometry;    // for a label: its place, and the least size (it grows to fit its caption)
  // For an edit field or combo box this is its current text; kinds without text need an empty
  // string here.
  const char* caption;
  // Compared with QFont::pixelSize, which is -1 for a font set in points, so fonts must be set in
  // pixels.
  int fontPixels;
  bool bold;
};

constexpr const char* kLabel = "QLabel";
constexpr const char* kCombo = "QComboBox";
constexpr const char* kBevel = "dorvane::Bevel";
constexpr const char* kEdit = "QLineEdit";
constexpr const char* kGauge = "dorvane::Gauge";
constexpr const char* kButton = "QPushButton";
constexpr const char* kLamp = "dorvane::Lamp";

// Panels repeat every 116 pixels: the frames start at y 48, 164, 280 and 396, and Load sits at
// 108, 224 and 340. Disk 3 adds its 4 pixels, giving 108 + 348 + 4 = 460. Moving a panel means
// changing all of its rows, since each holds window coordinates and not offsets. Label20 has width
// 0, so its caption alone decides how wide it is.
const Placed kLayout[] = {
    {"Label1", kLabel, {16, 16, 46, 13}, "COM Port", 11, false},
    {"ComPorts", kCombo, {68, 16, 65, 21}, "", 11, false},
    {"Label19", kLabel, {220, 16, 51, 13}, "Baud Rate", 11, false},
    {"baudRates", kCombo, {276, 12, 65, 21}, "", 11, false},
    {"Label20", kLabel, {16, 512, 0, 13}, "Dorvane v1.41", 11, false},
    // Disk 0
    {"Bevel4", kBevel, {12, 48, 477, 105}, "", 11, false},
    {"Label2", kLabel, {28, 56, 57, 22}, "Disk 0", 19, true},
    {"Label17", kLabel, {128, 60, 35, 16}, "Track", 13, false},
    {"txtTrack0", kEdit, {168, 60, 37, 25}, "", 13, true},
    {"trkGraph0", kGauge, {208, 62, 261, 12}, "", 11, false},
    {"txtFile0", kEdit, {28, 80, 441, 21}, "", 11, false},
    {"btnLoad0", kButton, {32, 108, 45, 25}, "Load", 11, false},
    {"btnUnload0", kButton, {84, 108, 45, 25}, "Unload", 11, false},
    {"Label15", kLabel, {160, 112, 73, 16}, "Disk Enable", 13, false},
    {"ledEnable0", kLamp, {236, 112, 21, 17}, "", 11, false},
    {"Label16", kLabel, {288, 112, 68, 16}, "Head Load", 13, false},
    {"ledHead0", kLamp, {360, 112, 21, 17}, "", 11, false},
    // Disk 1: its track bar sits 2 pixels higher in the panel
    {"Bevel1", kBevel, {12, 164, 477, 105}, "", 11, false},
    {"Label3", kLabel, {28, 172, 57, 22}, "Disk 1", 19, true},
    {"Label6", kLabel, {128, 176, 35, 16}, "Track", 13, false},
    {"txtTrack1", kEdit, {168, 176, 37, 24}, "", 13, true},
    {"trkGraph1", kGauge, {208, 176, 261, 12}, "", 11, false},
    {"txtFile1", kEdit, {28, 196, 441, 21}, "", 11, false},
    {"btnLoad1", kButton, {32, 224, 45, 25}, "Load", 11, false},
    {"btnUnload1", kButton, {84, 224, 45, 25}, "Unload", 11, false},
    {"Label4", kLabel, {160, 228, 73, 16}, "Disk Enable", 13, false},
    {"ledEnable1", kLamp, {236, 228, 21, 17}, "", 11, false},
    {"Label5", kLabel, {288, 228, 68, 16}, "Head Load", 13, false},
    {"ledHead1", kLamp, {360, 228, 21, 17}, "", 11, false},
    // Disk 2
    {"Bevel2", kBevel, {12, 280, 477, 105}, "", 11, false},
    {"Label10", kLabel, {28, 288, 57, 22}, "Disk 2", 19, true},
    {"Label9", kLabel, {128, 292, 35, 16}, "Track", 13, false},
    {"txtTrack2", kEdit, {168, 292, 37, 24}, "", 13, true},
    {"trkGraph2", kGauge, {208, 294, 261, 12}, "", 11, false},
    {"txtFile2", kEdit, {28, 312, 441, 21}, "", 11, false},
    {"btnLoad2", kButton, {32, 340, 45, 25}, "Load", 11, false},
    {"btnUnload2", kButton, {84, 340, 45, 25}, "Unload", 11, false},
    {"Label7", kLabel, {160, 344, 73, 16}, "Disk Enable", 13, false},
    {"ledEnable2", kLamp, {236, 344, 21, 17}, "", 11, false},
    {"Label8", kLabel, {288, 344, 68, 16}, "Head Load", 13, false},
    {"ledHead2", kLamp, {360, 344, 21, 17}, "", 11, false},
    // Disk 3: its contents sit 4 pixels lower in the frame
    {"Bevel3", kBevel, {12, 396, 477, 105}, "", 11, false},
    {"Label14", kLabel, {28, 408, 57, 22}, "Disk 3", 19, true},
    {"Label13", kLabel, {128, 412, 35, 16}, "Track", 13, false},
    {"txtTrack3", kEdit, {168, 412, 37, 24}, "", 13, true},
    {"trkGraph3", kGauge, {208, 414, 261, 12}, "", 11, false},
    {"txtFile3", kEdit, {28, 432, 441, 21}, "", 11, false},
    {"btnLoad3", kButton, {32, 460, 45, 25}, "Load", 11, false},
    {"btnUnload3", kButton, {84, 460, 45, 25}, "Unload", 11, false},
    {"Label11", kLabel, {160, 464, 73, 16}, "Disk Enable", 13, false},
    {"ledEnable3", kLamp, {236, 464, 21, 17}, "", 11, false},
    {"Label12", kLabel, {288, 464, 68, 16}, "Head Load", 13, false},
    {"ledHead3", kLamp, {360, 464, 21, 17}, "", 11, false},
};

// A window on a session of its own, as the program entry makes them.
class Layout : public ::testing::Test {
 protected:
  // The form keeps working with this session, so it has to be declared first and destroyed last.
  ServingThread session;
  TMainForm form{session};
};
// The same fixture under a second suite name, which lists the behaviour tests apart from the
// placement tests.
class Window : public Layout {};

// Frames, gauges and lamps match none of the casts and give a null string, which compares equal to
// the empty caption in their rows.
QString CaptionOf(const QWidget& w) {
  if (const auto* label = qobject_cast<const QLabel*>(&w)) return label->text();
  if (const auto* button = qobject_cast<const QPushButton*>(&w)) return button->text();
  if (const auto* field = qobject_cast<const QLineEdit*>(&w)) return field->text();
  if (const auto* combo = qobject_cast<const QComboBox*>(&w)) return combo->currentText();
  return {};
}

// Places are in the window's coordinates, whichever panel holds the control.
TEST_F(Layout, EveryControlAtItsPlaceWithItsCaptionAndFont) {
  for (const Placed& p : kLayout) {
    SCOPED_TRACE(p.name);
    const auto* w = form.findChild<QWidget*>(QLatin1String(p.name));
    // Ends the whole test on a missing control, since the checks below dereference it; the other
    // checks carry on to the next row.
    ASSERT_NE(w, nullptr);
    // Beyond what findChild proves, this fails for a child that is a window of its own.
    EXPECT_TRUE(form.isAncestorOf(w));
    EXPECT_STREQ(w->metaObject()->className(), p.kind);
    // pos() would be relative to the parent, which may be a panel, so the corner is mapped to the
    // window first.
    const QPoint inWindow = w->mapTo(&form, QPoint(0, 0));
    // Compares the characters; comparing the two pointers would rely on where the strings are
    // stored.
    if (std::string_view(p.kind) == kLabel) {
      EXPECT_EQ(inWindow, p.geometry.topLeft());
      // expandedTo takes the larger value in each direction: a 57x22 row with a size hint of 60x20
      // expects 60x22.
      EXPECT_EQ(w->size(), p.geometry.size().expandedTo(w->sizeHint()));
      EXPECT_EQ(w->palette().color(QPalette::WindowText), QColor(clWhite));
    } else {
      EXPECT_EQ(QRect(inWindow, w->size()), p.geometry);
    }
    EXPECT_EQ(CaptionOf(*w), QLatin1String(p.caption));
    EXPECT_EQ(w->font().pixelSize(), p.fontPixels);
    EXPECT_EQ(w->font().bold(), p.bold);
  }
  // Nothing of the layout lies outside the client area.
  EXPECT_TRUE(form.rect().contains(form.childrenRect()));
}

// Tests and users alike tell the controls apart by their names alone.
TEST_F(Layout, EachNameNamesOneControl) {
  // findChild returns just one match, so a duplicate name would go unnoticed in the other tests.
  for (const Placed& p : kLayout)
    EXPECT_EQ(form.findChildren<QWidget*>(QLatin1String(p.name)).size(), 1) << p.name;
}

TEST_F(Layout, TabOrderIsThePortBoxesThenLoadAndUnloadPanelByPanel) {
  QStringList chain;
  QWidget* const first = testing::Control<QComboBox>(form, "ComPorts");
  QWidget* w = first;
  // The focus chain is a ring, so the walk ends on coming back to ComPorts. The test stands at the
  // bottom because the walk also starts there. The limit of 64 names stops a ring that keeps
  // passing named controls without reaching the start.
  do {
    // The layout's own controls, not the parts a combo box is made of.
    const bool own = std::any_of(std::begin(kLayout), std::end(kLayout),
                                 [&](const Placed& p) { return w->objectName() == QLatin1String(p.name); });
    // Looks at the focus policy and not at whether the control is enabled, so the Unload buttons
    // count although they start disabled. The read-only fields must not take tab focus, or they
    // would show up in the list.
    if (own && form.isAncestorOf(w) && (w->focusPolicy() & Qt::TabFocus)) chain << w->objectName();
    w = w->nextInFocusChain();
  } while (w != first && chain.size() < 64);
  EXPECT_EQ(chain, QStringList({"ComPorts", "baudRates", "btnLoad0", "btnUnload0", "btnLoad1",
                                "btnUnload1", "btnLoad2", "btnUnload2", "btnLoad3", "btnUnload3"}));
}

TEST_F(Window, StartsWithEmptyBoxesAndEmptyPanels) {
  using testing::Control;
  EXPECT_EQ(form.windowTitle(), "Dorvane");
  EXPECT_FALSE(form.windowIcon().isNull());
  EXPECT_EQ(form.pos(), QPoint(644, 239));
  // Nothing is served before start-up.
  EXPECT_FALSE(session.PortOpen());
  EXPECT_FALSE(session.AwaitingPort());

  const QComboBox* ports = Control<QComboBox>(form, "ComPorts");
  const QComboBox* rates = Control<QComboBox>(form, "baudRates");
  QStringList rateNames;
  for (int i = 0; i < rates->count(); ++i) rateNames << rates->itemText(i);
  // The order is checked too, and it is not numeric: 403.2K comes before 460.8K.
  EXPECT_EQ(rateNames, QStringList({"403.2K", "460.8K", "230.4K", "76.8K", "57.6K", "38.4K", "19.2K",
                                    "9.6K"}));
  EXPECT_EQ(ports->count(), 0);
  for (const QComboBox* box : {ports, rates}) {
    EXPECT_TRUE(box->isEditable());
    EXPECT_EQ(box->maxVisibleItems(), 8);
    // Qt selects the first item added to an empty combo box, so the rates box stays at -1 only if
    // the selection is cleared after filling.
    EXPECT_EQ(box->currentIndex(), -1);
    EXPECT_EQ(box->currentText(), "");
  }

  for (int d = 0; d < 4; ++d) {
    SCOPED_TRACE(d);
    const QString n = QString::number(d);
    const Gauge* graph = Control<Gauge>(form, "trkGraph" + n);
    const QLineEdit* track = Control<QLineEdit>(form, "txtTrack" + n);
    const QLineEdit* file = Control<QLineEdit>(form, "txtFile" + n);
    EXPECT_EQ(graph->minValue(), 0);
    // The range before a first load already fits 77 tracks, numbered 0 to 76.
    EXPECT_EQ(graph->maxValue(), 76);
    EXPECT_EQ(graph->progress(), 0);
    EXPECT_TRUE(track->isReadOnly());
    EXPECT_TRUE(file->isReadOnly());
    EXPECT_FALSE(track->hasFrame());
    EXPECT_EQ(track->palette().color(QPalette::Text), QColor(clWhite));
    EXPECT_EQ(track->text(), "");
    EXPECT_EQ(file->text(), "");
    EXPECT_TRUE(Control<QPushButton>(form, "btnLoad" + n)->isEnabled());
    EXPECT_FALSE(Control<QPushButton>(form, "btnUnload" + n)->isEnabled());
    EXPECT_EQ(Control<Lamp>(form, "ledEnable" + n)->color(), clGray);
    EXPECT_EQ(Control<Lamp>(form, "ledHead" + n)->color(), clGray);
  }
  EXPECT_EQ(form.indicators().litDrive(), std::nullopt);
}

TEST_F(Window, PaintsBlackBehindTheControls) {
  // grab renders the form without it being shown.
  const QImage shot = form.grab().toImage();
  // The points lie clear of the controls' places: the top left corner, the gap between the port
  // box and Label19, the inside of Disk 0's frame left of its buttons, and the strip below the
  // version label. The third also shows that a panel does not paint its own background in another
  // colour.
  for (QPoint at : {QPoint(4, 4), QPoint(200, 30), QPoint(20, 140), QPoint(300, 540)})
    EXPECT_EQ(shot.pixel(at), clBlack) << at.x() << "," << at.y();
}

TEST_F(Window, KeepsItsOuterSizeWhateverIsDoneToTheFrame) {
  form.show();
  // One size well above, one well below and one in between, so both growing and shrinking are
  // tried.
  const QSize tries[] = {{800, 800}, {100, 100}, {512, 600}};
  for (QSize size : tries) {
    form.resize(size);
    // Lets pending resize and layout events run before the size is read.
    QApplication::processEvents();
    // resize sets the client area, while this measures the window with its frame.
    EXPECT_EQ(form.frameGeometry().size(), TMainForm::kOuterSize)
        << size.width() << "x" << size.height();
    EXPECT_TRUE(form.rect().contains(form.childrenRect()));
  }
}

TEST(Icon, IsAFloppyDiskIn16ColoursAtBothSizes) {
  for (int size : {32, 16}) {
    SCOPED_TRACE(size);
    const QImage icon = AppIconImage(size);
    // Stops here on a wrong size, because the pixel reads below could fall outside the image.
    ASSERT_EQ(icon.size(), QSize(size, size));
    EXPECT_LE(icon.colorCount(), 17);  // 16 colours and see-through
    const auto at = [&](double u, double v) {  // on a 32-unit grid
      // The cast drops the fraction: (16, 10.5) reads pixel (16, 10) at size 32 and (8, 5) at size
      // 16.
      return icon.pixel(static_cast<int>(u * size / 32), static_cast<int>(v * size / 32));
    };
    // Only the alpha is checked, as the colour of a fully transparent pixel cannot be seen.
    EXPECT_EQ(qAlpha(at(16, 16)), 0) << "hub hole";
    EXPECT_EQ(at(16, 10.5), clGray) << "ring around the hub";
    EXPECT_EQ(at(16, 4), clWhite) << "label strip";
    EXPECT_EQ(at(16, 27), clGray) << "head slot";
    EXPECT_EQ(at(24, 16), clGray) << "index hole";
    EXPECT_EQ(at(4, 20), clBlack) << "disk";
    EXPECT_EQ(at(28, 28), clBlack) << "disk";
  }
}

}  // namespace
}  // namespace dorvane
