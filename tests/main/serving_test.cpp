// The window serving the board on a real serial line, a pseudo-terminal whose
// master plays the board: when serving starts and ends, modal dialogs that
// keep it going, and panels that keep up with any pace of requests.
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <gtest/gtest.h>

#include <random>

#include "drive_service/command_link.h"
#include "gui_support.h"
#include "main/lamp.h"
#include "main/main_form.h"
#include "pty_pair.h"
#include "main/window_settings.h"
#include "temp_dir.h"
#include "wire_bytes.h"

namespace dorvane {
namespace {

using testing::AnswerModals;
using testing::Bytes;
using testing::PtyPair;
using testing::RunUntil;
using testing::ScriptedChooser;
using testing::StatAnswer;
using testing::TempDir;

class WindowServing : public ::testing::Test {
 protected:
  WindowServing() { chooser_ = testing::ScriptDialog(form_); }

  template <class T>
  T* Control(const QString& name) {
    return testing::Control<T>(form_, name);
  }

  void Load(int d, std::size_t size = 100'000) {
    chooser_->replies.push_back(
        QString::fromStdString(dir_.File("d" + std::to_string(d) + ".dsk", Bytes(size))));
    form_.btnLoadClick(Control<QPushButton>("btnLoad" + QString::number(d)));
    ASSERT_TRUE(session_.drives().DriveLoaded(d));
  }

  // The next start-up opens the pty's slave at 9600 baud.
  void StartOnThePty() {
    ASSERT_TRUE(pty_.ok());
    ASSERT_TRUE(SaveWindowSettings({.port = {.comName = pty_.portName(), .baudIndex = 7}}).ok());
    form_.FormCreate();
    ASSERT_TRUE(session_.PortOpen());
    pty_.ReleaseSlave();
  }

  // The board's side: asks for the status and collects the answer without
  // holding up the event loop it is called from.
  void AskStatus(int drive, int track) {
    received_.clear();
    pty_.Send(testing::Stat(static_cast<std::uint16_t>(0x0100 | drive), static_cast<std::uint16_t>(track)));
  }
  bool Answered(std::size_t bytes = kBlockSize) {
    const Bytes got = pty_.TakeArrived(bytes - received_.size());
    received_.insert(received_.end(), got.begin(), got.end());
    return received_.size() == bytes;
  }

  TempDir dir_;
  PtyPair pty_;
  ServingThread session_;
  TMainForm form_{session_};
  ScriptedChooser* chooser_;
  Bytes received_;
};

// Start-up opens the port last; bytes that were waiting are served on the
// serving thread, and the panels show them once the window's loop runs.
TEST_F(WindowServing, StartsServingOnceThePortIsOpenAndShowsItInTheLoop) {
  ASSERT_TRUE(pty_.ok());
  Load(0);
  Load(2);
  AskStatus(0, 5);
  StartOnThePty();
  QLineEdit* track0 = Control<QLineEdit>("txtTrack0");
  EXPECT_EQ(track0->text(), "");

  ASSERT_TRUE(RunUntil([&] { return Answered(); }));
  EXPECT_EQ(received_, StatAnswer(0b101));
  ASSERT_TRUE(RunUntil([&] { return track0->text() == " 5"; }));
  EXPECT_EQ(Control<Lamp>("ledEnable0")->color(), clRed);
  EXPECT_EQ(Control<Lamp>("ledHead0")->color(), clRed);
}

// The board is still served while a handler waits in a modal dialog.
TEST_F(WindowServing, GoesOnWhileTheFileDialogOrTheErrorReportIsOpen) {
  Load(1);
  StartOnThePty();
  QPushButton* load0 = Control<QPushButton>("btnLoad0");
  QLineEdit* track1 = Control<QLineEdit>("txtTrack1");

  struct Case {
    const char* what;
    std::function<void()> openDialog;
  };
  const Case cases[] = {
      {"file dialog",
       [&] {
         form_.setFileChooser(std::make_unique<DiskImageDialog>());
         load0->click();
       }},
      {"error report",
       [&] {
         testing::ScriptDialog(form_)
             ->replies.push_back(QString::fromStdString(dir_.path().string() + "/missing.dsk"));
         load0->click();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool asked = false, answered = false;
    QElapsedTimer open;
    AnswerModals answer([&](QWidget& dialog) {
      if (!asked) {
        open.start();
        AskStatus(1, 9);
        asked = true;
      }
      answered = answered || (Answered() && track1->text() == " 9");
      if (answered || open.elapsed() > 5000) {
        if (auto* box = qobject_cast<QMessageBox*>(&dialog)) box->button(QMessageBox::Ok)->click();
        if (auto* files = qobject_cast<QFileDialog*>(&dialog)) files->reject();
      }
    });
    c.openDialog();
    EXPECT_EQ(answer.dialogs, 1);
    EXPECT_TRUE(answered);
    EXPECT_EQ(received_, StatAnswer(0b10));
  }
}

TEST_F(WindowServing, ClosingTheWindowClosesEveryImageAndThePort) {
  Load(0);
  Load(3);
  StartOnThePty();
  form_.show();

  EXPECT_TRUE(form_.close());
  for (int d = 0; d < 4; ++d) EXPECT_FALSE(session_.drives().DriveLoaded(d)) << d;
  EXPECT_FALSE(session_.PortOpen());
  EXPECT_FALSE(session_.AwaitingPort());
  // A second close finds everything closed already.
  form_.show();
  EXPECT_TRUE(form_.close());
}

// However fast the board asks, the panels are redrawn at a pace a screen can
// show, and end showing what the requests said last.
TEST_F(WindowServing, PanelsShowABurstOfRequestsInFewRefreshesEndingWithTheLatest) {
  for (int d = 0; d < 4; ++d) Load(d, 77 * 16);
  StartOnThePty();
  form_.show();
  int fieldChanges = 0;
  QLineEdit* tracks[] = {Control<QLineEdit>("txtTrack0"), Control<QLineEdit>("txtTrack1"),
                         Control<QLineEdit>("txtTrack2"), Control<QLineEdit>("txtTrack3")};
  for (QLineEdit* field : tracks)
    QObject::connect(field, &QLineEdit::textChanged, [&] { ++fieldChanges; });

  constexpr int kRequests = 400;
  std::mt19937 rng(5);
  Bytes burst;
  std::array<int, 4> lastTrack{};
  int lastDrive = 0;
  for (int i = 0; i < kRequests; ++i) {
    lastDrive = static_cast<int>(rng() % 4);
    lastTrack[lastDrive] = 10 + static_cast<int>(rng() % 60);
    const Bytes read = testing::Read(lastDrive, lastTrack[lastDrive], 16);
    burst.insert(burst.end(), read.begin(), read.end());
  }
  pty_.Send(burst);
  ASSERT_TRUE(RunUntil([&] { return Answered(kRequests * 18); }));
  RunUntil([] { return false; }, 2 * TMainForm::kRefreshMs + 20);

  std::printf("%d requests, %d changes of the track fields\n", kRequests, fieldChanges);
  // Each refresh changes each field at most once; shown one by one, the
  // requests would change a field nearly every time.
  EXPECT_LT(fieldChanges, kRequests / 10);
  EXPECT_EQ(form_.indicators().litDrive(), lastDrive);
  for (int d = 0; d < 4; ++d) {
    SCOPED_TRACE(d);
    EXPECT_EQ(form_.indicators().track(d), lastTrack[d]);
    EXPECT_EQ(tracks[d]->text(), QString::number(lastTrack[d]));
    const Lamp* enable = Control<Lamp>("ledEnable" + QString::number(d));
    const Lamp* head = Control<Lamp>("ledHead" + QString::number(d));
    EXPECT_EQ(enable->color(), d == lastDrive ? clRed : clGray);
    EXPECT_EQ(head->color(), d == lastDrive ? clRed : clGray);
  }
}

// The line's health without a control moved: the port box's tooltip tells
// the counters and the adapter, and a hint besides, when the version line
// turns amber.
TEST_F(WindowServing, ThePortBoxTellsTheLineAndTheVersionLineTurnsAmberWithAHint) {
  StartOnThePty();
  auto* ports = Control<QComboBox>("ComPorts");
  auto* version = Control<QLabel>("Label20");
  const QRect portsAt = ports->geometry();
  const QRect versionAt = version->geometry();
  AskStatus(255, 0);
  ASSERT_TRUE(RunUntil([&] { return Answered(); }));
  ASSERT_TRUE(RunUntil([&] { return ports->toolTip().startsWith("line: 0 READ, 0 WRIT, 1 STAT; 0 bad sums"); }, 3000))
      << ports->toolTip().toStdString();
  EXPECT_TRUE(ports->toolTip().endsWith(
      "\nadapter: " + pty_.portName() + " is a pseudo-terminal: there is no adapter behind it"));
  EXPECT_EQ(version->palette().color(QPalette::WindowText), QColor(clWhite));

  Bytes garbled = testing::Stat(255, 0);
  garbled[9] ^= 0x10;
  for (int i = 0; i < 3; ++i) pty_.Send(garbled);
  ASSERT_TRUE(RunUntil([&] { return version->palette().color(QPalette::WindowText) == QColor(255, 176, 0); }, 3000));
  EXPECT_TRUE(ports->toolTip().startsWith(
      "Check: the board may be running at another baud rate than 9600; the rates offered here are"))
      << ports->toolTip().toStdString();
  EXPECT_EQ(version->toolTip(), ports->toolTip());
  EXPECT_EQ(ports->geometry(), portsAt);
  EXPECT_EQ(version->geometry(), versionAt);
}

}  // namespace
}  // namespace dorvane
