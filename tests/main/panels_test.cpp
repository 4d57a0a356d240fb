// The drive panels: loading and unloading, the lamps and track displays that
// the command server drives, and the track bar as it is drawn.
#include <QImage>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <gtest/gtest.h>

#include "gui_support.h"
#include "main/error_report.h"
#include "main/gauge.h"
#include "main/lamp.h"
#include "main/main_form.h"
#include "temp_dir.h"

namespace dorvane {
namespace {

using testing::AnswerModals;
using testing::ScriptedChooser;
using testing::TempDir;

// Image sizes and the track bar maximum they give.
constexpr std::size_t kSmallImage = 100'000;    // 34
// Tracks count from 0, so 337,568 / 4384 = 77 tracks end at number 76.
constexpr std::size_t kTypicalImage = 337'568;  // 77 tracks of 4384: 76
constexpr std::size_t kLargeImage = 600'000;    // 2047

// The controls of one drive panel. The pointers belong to the form and stay usable across loading
// and unloading, so a test can fetch a view once and read it after each step.
struct PanelView {
  // Panel fills these by position, and load and unload share a type, as do file and track, and
  // enable and head. Swapping two of a kind would still compile.
  QPushButton* load;
  QPushButton* unload;
  QLineEdit* file;
  QLineEdit* track;
  Gauge* graph;
  Lamp* enable;
  Lamp* head;
};

class PanelsTest : public ::testing::Test {
 protected:
  // Replaces the file dialog before a test can click Load, so no real one opens. The form owns the
  // chooser; chooser_ only points to it.
  PanelsTest() { chooser_ = testing::ScriptDialog(form_); }

  PanelView Panel(int d) {
    using testing::Control;
    const QString n = QString::number(d);
    return {Control<QPushButton>(form_, "btnLoad" + n), Control<QPushButton>(form_, "btnUnload" + n),
            Control<QLineEdit>(form_, "txtFile" + n),   Control<QLineEdit>(form_, "txtTrack" + n),
            Control<Gauge>(form_, "trkGraph" + n),      Control<Lamp>(form_, "ledEnable" + n),
            Control<Lamp>(form_, "ledHead" + n)};
  }

  // Writes a file of the given size and returns its path. The tests here depend on the size, which
  // sets the bar's maximum, and not on the bytes.
  std::string Image(const std::string& name, std::size_t size) {
    return dir_.File(name, std::vector<std::uint8_t>(size, 0xE5));
  }

  // Load through the panel's own button, the dialog answering path.
  void Load(int d, const std::string& path) {
    // The reply has to be queued first: click runs the handler at once, and an empty queue counts
    // as a cancelled dialog.
    chooser_->replies.push_back(QString::fromStdString(path));
    Panel(d).load->click();
  }

  // Holds for a panel never loaded as well as for one just unloaded. The bar's maximum is left out
  // because unloading keeps it.
  void ExpectEmpty(int d) {
    SCOPED_TRACE(d);
    const PanelView p = Panel(d);
    EXPECT_FALSE(session_.drives().DriveLoaded(d));
    EXPECT_EQ(form_.indicators().track(d), std::nullopt);
    EXPECT_TRUE(p.load->isEnabled());
    EXPECT_FALSE(p.unload->isEnabled());
    EXPECT_EQ(p.file->text(), "");
    EXPECT_EQ(p.track->text(), "");
    EXPECT_EQ(p.graph->progress(), 0);
    EXPECT_EQ(p.enable->color(), clGray);
    EXPECT_EQ(p.head->color(), clGray);
  }

  std::vector<QRgb> LampColours() {
    std::vector<QRgb> out;
    for (int d = 0; d < 4; ++d) out.push_back(Panel(d).enable->color());
    for (int d = 0; d < 4; ++d) out.push_back(Panel(d).head->color());
    return out;
  }

  TempDir dir_;
  // Members are destroyed in reverse, so the form goes before the session it refers to, and the
  // directory goes last.
  ServingThread session_;
  TMainForm form_{session_};
  ScriptedChooser* chooser_;
};

TEST_F(PanelsTest, LoadFillsThePanelAndUnloadEmptiesItLeavingOtherLampsAlone) {
  const std::string first = Image("first.dsk", kTypicalImage);
  const std::string small = Image("small.dsk", kSmallImage);
  Load(0, first);
  Load(3, small);

  const PanelView p3 = Panel(3);
  // Each dialog starts from the panel's own path field, which was still empty both times.
  EXPECT_EQ(chooser_->startedFrom, std::vector<QString>({"", ""}));
  EXPECT_TRUE(session_.drives().DriveLoaded(3));
  EXPECT_FALSE(p3.load->isEnabled());
  EXPECT_TRUE(p3.unload->isEnabled());
  EXPECT_EQ(p3.file->text().toStdString(), small);
  EXPECT_EQ(p3.graph->maxValue(), 34);
  EXPECT_EQ(Panel(0).graph->maxValue(), 76);
  // Loading lights nothing and shows no track.
  EXPECT_EQ(p3.track->text(), "");
  EXPECT_EQ(p3.enable->color(), clGray);

  // Drive 3 gets a track first, and the next update moves the light to drive 0. Unloading drive 3
  // then has to clear its leftover "12" while drive 0 stays lit, which is what the last three
  // checks of this step look at.
  form_.UpdateIndicators(3, 256, 12);
  EXPECT_EQ(p3.track->text(), "12");
  form_.UpdateIndicators(0, 256, 5);
  p3.unload->click();
  ExpectEmpty(3);
  EXPECT_EQ(p3.graph->maxValue(), 34);  // unloading leaves the maximum
  EXPECT_EQ(Panel(0).enable->color(), clRed);
  EXPECT_EQ(Panel(0).head->color(), clRed);
  // Track numbers are padded with a space to two characters.
  EXPECT_EQ(Panel(0).track->text(), " 5");

  // And the drive takes an image again.
  Load(3, first);
  EXPECT_TRUE(session_.drives().DriveLoaded(3));
  // The new image replaces the maximum of 34 that the small one had left behind.
  EXPECT_EQ(p3.graph->maxValue(), 76);
}

TEST_F(PanelsTest, PathFieldShowsLongPathsShortenedAndTheSameFileTwice) {
  const std::string base = dir_.path().string() + "/";
  // The name is as long as it takes to bring the whole path to 100 characters, so the directory
  // part must be shorter than that.
  const std::string longPath = Image(std::string(100 - base.size(), 'x'), kSmallImage);
  ASSERT_EQ(longPath.size(), 100u);
  Load(1, longPath);
  // Keeps the first 36 characters and the last 36, positions 64 to 99, with three dots between: 75
  // in all.
  EXPECT_EQ(Panel(1).file->text().toStdString(),
            longPath.substr(0, 36) + "..." + longPath.substr(64));
  Load(2, longPath);
  EXPECT_EQ(Panel(2).file->text(), Panel(1).file->text());
  EXPECT_TRUE(session_.drives().DriveLoaded(1) && session_.drives().DriveLoaded(2));
}

TEST_F(PanelsTest, FailedLoadReportsTheFullPathAndLeavesThePanelEmpty) {
  const std::string missing = dir_.path().string() + "/typed-name.dsk";
  QString caption, text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QMessageBox::StandardButtons buttons;
  // Runs inside the message box's own loop while Load is still waiting. Everything is copied
  // before Ok is clicked, since the click closes the box. The reference cast throws if some other
  // kind of dialog appears.
  AnswerModals answer([&](QWidget& w) {
    auto& box = dynamic_cast<QMessageBox&>(w);
    caption = box.windowTitle();
    text = box.text();
    icon = box.icon();
    buttons = box.standardButtons();
    box.button(QMessageBox::Ok)->click();
  });
  Load(2, missing);

  EXPECT_EQ(answer.dialogs, 1);
  // The path in full, then the system's reason.
  EXPECT_TRUE(text.startsWith(QString::fromStdString("Cannot open file " + missing + ": ")))
      << text.toStdString();
  EXPECT_TRUE(text.endsWith(".")) << text.toStdString();
  EXPECT_EQ(caption, ApplicationTitle());
  EXPECT_EQ(icon, QMessageBox::Critical);
  EXPECT_EQ(buttons, QMessageBox::Ok);
  ExpectEmpty(2);
  // The maximum is still the one from start-up, so a failed load does not touch the bar's range.
  EXPECT_EQ(Panel(2).graph->maxValue(), 76);

  // The failure must leave the panel ready for another try.
  Load(2, Image("real.dsk", kSmallImage));
  EXPECT_TRUE(session_.drives().DriveLoaded(2));
}

TEST_F(PanelsTest, CancelledDialogOrForeignSenderChangesNothing) {
  chooser_->replies.push_back(QString());  // cancel
  Panel(1).load->click();
  ExpectEmpty(1);

  // A handler tells the panels apart by the sender; any other sender is ignored.
  form_.btnLoadClick(Panel(0).unload);
  // Neither a missing sender nor a button of the other kind may reach a drive.
  form_.btnLoadClick(nullptr);
  form_.btnUnloadClick(Panel(0).load);
  // The chooser records each call before it looks for a reply, so a count of 1 means only the real
  // click on panel 1 opened it.
  EXPECT_EQ(chooser_->startedFrom.size(), 1u);
  for (int d = 0; d < 4; ++d) ExpectEmpty(d);
}

// One call of UpdateIndicators and what the panels must show after it. The text and progress are
// read only for the lit panel, so they are placeholders where litPanel is -1.
struct Indication {
  int drive, headLoad, track;
  int litPanel;         // -1: all eight lamps grey, no track changes
  bool headLit;
  const char* text;     // the lit panel's track field
  int progress;         // the lit panel's bar
};

class IndicatorsTest : public PanelsTest, public ::testing::WithParamInterface<Indication> {};

// Drives 0 and 1 hold images (maximum 76), drive 2 does not.
TEST_P(IndicatorsTest, SetsAllEightLampsAndOnlyTheServedDrivesTrack) {
  const Indication& c = GetParam();
  const std::string image = Image("typical.dsk", kTypicalImage);
  Load(0, image);
  Load(1, image);
  // Gives all panels values that the update would not leave by chance. Red lamps show whether the
  // unlit ones are really switched off, while "old" and 3 show that a track display was not
  // written.
  for (int d = 0; d < 4; ++d) {
    const PanelView p = Panel(d);
    p.enable->setColor(clRed);
    p.head->setColor(clRed);
    p.track->setText("old");
    p.graph->setProgress(3);
  }

  form_.UpdateIndicators(c.drive, c.headLoad, c.track);
  // The stored state must agree with the lamps, including no lit drive at all when the request
  // names an empty or unknown one.
  EXPECT_EQ(form_.indicators().litDrive(), c.litPanel >= 0 ? std::optional(c.litPanel) : std::nullopt);

  for (int d = 0; d < 4; ++d) {
    SCOPED_TRACE(d);
    const PanelView p = Panel(d);
    // With litPanel at -1 this is false for all four panels, so they must be grey and keep their
    // old track.
    const bool lit = d == c.litPanel;
    EXPECT_EQ(p.enable->color(), lit ? clRed : clGray);
    EXPECT_EQ(p.head->color(), lit && c.headLit ? clRed : clGray);
    EXPECT_EQ(p.track->text(), lit ? QString(c.text) : QString("old"));
    EXPECT_EQ(p.graph->progress(), lit ? c.progress : 3);
  }
}

// Head values 255 and 256 both light the head lamp, and 0 leaves it grey while the enable lamp
// still lights.
INSTANTIATE_TEST_SUITE_P(
    Cases, IndicatorsTest,
    ::testing::Values(
        // STAT, drive 1, head loaded, track 5
        Indication{1, 256, 5, 1, true, " 5", 5},
        // the same with the head not loaded
        Indication{1, 0, 5, 1, false, " 5", 5},
        // READ of track 40 on drive 0
        Indication{0, 255, 40, 0, true, "40", 40},
        Indication{1, 256, 0, 1, true, " 0", 0},
        Indication{1, 256, 9, 1, true, " 9", 9},
        Indication{1, 256, 10, 1, true, "10", 10},
        // beyond the maximum: the number as it is, the bar full
        Indication{1, 256, 100, 1, true, "100", 76},
        Indication{1, 256, 2047, 1, true, "2047", 76},
        // an empty drive, drives beyond the panels; 17 shares drive 1's table
        // slot but is no panel's drive
        Indication{2, 256, 5, -1, false, "", 0},
        Indication{7, 256, 5, -1, false, "", 0},
        Indication{17, 256, 5, -1, false, "", 0},
        Indication{255, 256, 5, -1, false, "", 0}));

// An image size, which sets the bar's maximum, with a track and the filled width it should give.
struct BarCase {
  std::size_t imageSize;
  int track;
  int filledPixels;  // of 261
};

class TrackBarTest : public PanelsTest, public ::testing::WithParamInterface<BarCase> {};

// Two roundings down follow each other, first to whole percent and then to whole pixels, so the
// bar moves in steps of one percent even when the image has many more tracks.
TEST_P(TrackBarTest, FillsTheTracksShareInWholePercentRoundedDown) {
  const BarCase& c = GetParam();
  Load(0, Image("bar.dsk", c.imageSize));
  form_.UpdateIndicators(0, 255, c.track);

  const QImage shot = form_.grab().toImage();
  const Gauge* graph = Panel(0).graph;
  // The bar's place in the picture of the whole window. QRect::right() is the last column inside,
  // hence the <= in the loop below.
  const QRect bar(graph->mapTo(&form_, QPoint(0, 0)), graph->size());
  // Three rows show that the fill covers the full height.
  for (int y : {bar.top(), bar.center().y(), bar.bottom()}) {
    int lime = 0, white = 0;
    for (int x = bar.left(); x <= bar.right(); ++x) {
      // Drops the alpha byte so that only the colours are compared.
      const QRgb px = shot.pixel(x, y) & 0xFFFFFF;
      if (px == (clLime & 0xFFFFFF)) {
        // A filled pixel after a white one means the fill has a gap or does not start at the left.
        EXPECT_EQ(white, 0) << "filled part not from the left at x " << x;
        ++lime;
      } else if (px == (clWhite & 0xFFFFFF)) {
        ++white;
      }
    }
    EXPECT_EQ(lime, c.filledPixels) << "row " << y;
    // Each pixel must be one of the two colours, so a border or text crossing these rows would
    // fail.
    EXPECT_EQ(lime + white, bar.width()) << "row " << y;
  }
}

// Track 38 of 76 is 50 %, and 261 * 50 / 100 = 130.5 gives 130. Track 38 of 2047 is 1.86 %, cut to
// 1 %, and 2.61 pixels give 2; without the percent step it would be 4. Track 33 of 34 is 97 %, and
// 253.17 gives 253. Tracks past the maximum fill the bar.
INSTANTIATE_TEST_SUITE_P(Cases, TrackBarTest,
                         ::testing::Values(BarCase{kTypicalImage, 0, 0},
                                           // 50 % of 261
                                           BarCase{kTypicalImage, 38, 130},
                                           BarCase{kTypicalImage, 100, 261},
                                           BarCase{kTypicalImage, 2047, 261},
                                           // 38 of 2047 is 1 %
                                           BarCase{kLargeImage, 38, 2},
                                           BarCase{kLargeImage, 2047, 261},
                                           // 33 of 34 is 97 %
                                           BarCase{kSmallImage, 33, 253}));

}  // namespace
}  // namespace dorvane
