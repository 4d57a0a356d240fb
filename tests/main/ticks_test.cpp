// The timer and the command server on a real serial line: a pseudo-terminal
// whose master plays the board.
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <gtest/gtest.h>

#include "drive_service/command_link.h"
#include "gui_support.h"
#include "main/lamp.h"
#include "main/main_form.h"
#include "pty_pair.h"
#include "serial_port/settings.h"
#include "temp_dir.h"

namespace dorvane {
namespace {

using testing::AnswerModals;
using testing::PtyPair;
using testing::PumpUntil;
using testing::ScriptedChooser;
using testing::TempDir;
using Bytes = std::vector<std::uint8_t>;

// The block comes back as a plain byte vector, so one helper makes both the requests sent and the
// answers compared by EXPECT_EQ.
Bytes Block(std::string_view letters, std::uint16_t param1, std::uint16_t param2) {
  const CommandBlock block = CommandBlock::Build(letters, param1, param2);
  return {block.bytes.begin(), block.bytes.end()};
}

// The board's side: sends a STAT and collects the answer without blocking
// the event loop it is called from.
class Board {
 public:
  explicit Board(const PtyPair& pty) : pty_(pty) {}
  // Emptying the buffer first makes Answered count the new reply alone. The drive goes into the
  // low byte of the first parameter beside a fixed bit 8, so drive 1 sends 0x0101; the track is
  // the second parameter.
  void AskStatus(int drive, int track) {
    received.clear();
    pty_.Send(Block(kStat, static_cast<std::uint16_t>(0x0100 | drive), static_cast<std::uint16_t>(track)));
  }
  // Meant to be called repeatedly: a poll with no timeout takes what has arrived, and a partial
  // reply stays in received until later calls complete it. Once kBlockSize bytes are there it
  // returns true without reading. Testing for POLLIN ends the loop on a bare hang-up.
  bool Answered() {
    pollfd ready{pty_.master(), POLLIN, 0};
    while (received.size() < kBlockSize && ::poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN)) {
      std::uint8_t buf[kBlockSize];
      const ssize_t n = ::read(pty_.master(), buf, kBlockSize - received.size());
      if (n <= 0) break;
      received.insert(received.end(), buf, buf + n);
    }
    return received.size() == kBlockSize;
  }
  Bytes received;

 private:
  const PtyPair& pty_;
};

class TicksTest : public ::testing::Test {
 protected:
  TicksTest() {
    chooser_ = testing::ScriptDialog(form_.OpenDialog);
  }

  // Queues the path of a fresh image as the chooser's reply, then calls the click handler that
  // asks for it. The form must still hold the scripted chooser.
  void Load(int d) {
    chooser_->replies.push_back(QString::fromStdString(dir_.File("d" + std::to_string(d) + ".dsk", Bytes(100'000))));
    form_.btnLoadClick(form_.findChild<QPushButton*>("btnLoad" + QString::number(d)));
    ASSERT_TRUE(form_.drives.DriveLoaded(d));
  }

  // The next start-up opens the pty's slave at 9600 baud.
  void RememberPty() { ASSERT_FALSE(SaveSettings({.comName = pty_.portName(), .baudIndex = 7})); }

  TempDir dir_;
  PtyPair pty_;
  Board board_{pty_};
  TMainForm form_;
  ScriptedChooser* chooser_;
};

TEST_F(TicksTest, TimerStartsOnlyAtTheEndOfStartUp) {
  // Leftovers planted here must be gone after FormCreate, which shows that it resets them itself.
  form_.server.rxCount = 7;
  form_.portErrorPending = true;
  EXPECT_FALSE(form_.Timer1.isActive());
  form_.FormCreate();
  EXPECT_EQ(form_.server.rxCount, 0);
  EXPECT_FALSE(form_.portErrorPending);
  EXPECT_TRUE(form_.Timer1.isActive());
  EXPECT_EQ(form_.Timer1.interval(), 10);
  EXPECT_EQ(form_.Timer1.timerType(), Qt::PreciseTimer);
}

TEST_F(TicksTest, EachTickServesTheBoard) {
  ASSERT_TRUE(pty_.ok());
  Load(0);
  Load(2);
  RememberPty();
  // FormCreate opens the port named in the stored settings, so RememberPty has to come first.
  form_.FormCreate();
  ASSERT_TRUE(form_.port.IsOpen());

  board_.AskStatus(0, 5);
  ASSERT_TRUE(PumpUntil([&] { return board_.Answered(); }));
  // Bit d of the answer's second parameter stands for a loaded drive d: drives 0 and 2 give 0b101.
  EXPECT_EQ(board_.received, Block(kStat, 0, 0b101));
  EXPECT_EQ(form_.ledEnable0->color(), clRed);
  EXPECT_EQ(form_.ledHead0->color(), clRed);
  EXPECT_EQ(form_.txtTrack0->text(), " 5");
}

// The board is still served while a handler waits in a modal dialog.
TEST_F(TicksTest, GoOnWhileTheFileDialogOrTheErrorReportIsOpen) {
  ASSERT_TRUE(pty_.ok());
  Load(1);
  RememberPty();
  form_.FormCreate();
  ASSERT_TRUE(form_.port.IsOpen());

  struct Case {
    const char* what;
    std::function<void()> openDialog;
  };
  const Case cases[] = {
      {"file dialog",
       [&] {
         form_.OpenDialog = std::make_unique<DiskImageDialog>();
         form_.btnLoad0->click();
       }},
      {"error report",
       [&] {
         testing::ScriptDialog(form_.OpenDialog)
             ->replies.push_back(QString::fromStdString(dir_.path().string() + "/missing.dsk"));
         form_.btnLoad0->click();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool asked = false, answered = false;
    QElapsedTimer open;
    // Runs while openDialog has not yet returned. The request goes out once, on the first call;
    // after five seconds the dialog is closed even without an answer, so a failure is reported
    // instead of a hang.
    AnswerModals answer([&](QWidget& dialog) {
      if (!asked) {
        open.start();
        board_.AskStatus(1, 9);
        asked = true;
      }
      answered = board_.Answered();
      if (answered || open.elapsed() > 5000) {
        if (auto* box = qobject_cast<QMessageBox*>(&dialog)) box->button(QMessageBox::Ok)->click();
        if (auto* files = qobject_cast<QFileDialog*>(&dialog)) files->reject();
      }
    });
    c.openDialog();
    EXPECT_EQ(answer.dialogs, 1);
    EXPECT_TRUE(answered);
    // Drive 1 alone is loaded in both cases, since neither dialog ends with an image for drive 0.
    EXPECT_EQ(board_.received, Block(kStat, 0, 0b10));
    EXPECT_EQ(form_.txtTrack1->text(), " 9");
  }
}

TEST_F(TicksTest, ClosingTheWindowClosesEveryImageAndThePort) {
  ASSERT_TRUE(pty_.ok());
  Load(0);
  Load(3);
  RememberPty();
  form_.FormCreate();
  // Without an open port here, the check after closing would prove nothing.
  ASSERT_TRUE(form_.port.IsOpen());
  form_.show();

  EXPECT_TRUE(form_.close());
  for (int d = 0; d < 4; ++d) EXPECT_FALSE(form_.drives.DriveLoaded(d)) << d;
  EXPECT_FALSE(form_.port.IsOpen());
  // A second close finds everything closed already.
  form_.show();
  EXPECT_TRUE(form_.close());
}

}  // namespace
}  // namespace dorvane
