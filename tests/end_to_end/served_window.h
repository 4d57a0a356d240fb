// The real window serving a board on a pseudo-terminal: settings in a folder
// of the test's own that name the pty's slave, images loaded through the
// panels' own Load path, and the board played from another thread with real
// bytes while this thread runs the event loop.
#pragma once

#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <future>
#include <gtest/gtest.h>
#include <memory>

#include "board_sim/board_client.h"
#include "board_sim/pty_board_line.h"
#include "gui_support.h"
#include "main/main_form.h"
#include "pty_pair.h"
#include "main/window_settings.h"
#include "temp_dir.h"

namespace dorvane::testing {

// Reads exactly n bytes from the board's line, or what came by the deadline.
inline std::vector<std::uint8_t> Receive(BoardLine& line, std::size_t n,
                                         std::chrono::milliseconds within) {
  std::vector<std::uint8_t> out(n);
  out.resize(line.ReadUntil(out, BoardLine::Clock::now() + within));
  return out;
}

class ServedWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(settingsDir.isValid());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());
    ASSERT_TRUE(pty.ok());
    line = std::make_unique<FdBoardLine>(pty.master());
    board = std::make_unique<BoardClient>(*line);
  }

  // Remembers the pty's slave and the baud index for the next start.
  void Remember(int baudIndex) {
    ASSERT_TRUE(SaveWindowSettings({.port = {.comName = pty.portName(), .baudIndex = baudIndex}}).ok());
  }

  // Builds the session and the window on it and runs its start-up, as the
  // program entry does; an earlier window goes first, then its session.
  void Start() {
    form.reset();
    session.reset();
    session = std::make_unique<ServingThread>();
    form = std::make_unique<TMainForm>(*session);
    chooser = ScriptDialog(*form);
    form->FormCreate();
    form->show();
  }

  // Remembers the pty, starts, and checks the port is open.
  void StartServing(int baudIndex = 1) {
    Remember(baudIndex);
    Start();
    ASSERT_TRUE(session->PortOpen());
  }

  // The window's control of that name, as a user finds it.
  template <class T>
  T* Control(const QString& name) const {
    return testing::Control<T>(*form, name);
  }

  // Writes an image file and loads it into drive d through its Load button.
  std::string Load(int d, const std::vector<std::uint8_t>& contents,
                   const std::string& name = {}) {
    const std::string path =
        images.File(name.empty() ? "drive" + std::to_string(d) + ".dsk" : name, contents);
    LoadExisting(d, path);
    return path;
  }
  void LoadExisting(int d, const std::string& path) {
    chooser->replies.push_back(QString::fromStdString(path));
    form->btnLoadClick(Control<QPushButton>("btnLoad" + QString::number(d)));
    ASSERT_TRUE(session->drives().DriveLoaded(d));
  }

  // Runs the board's part on another thread while this one serves it.
  template <typename F>
  auto AsBoard(F&& part, int withinMs = 30000) {
    auto done = std::async(std::launch::async, std::forward<F>(part));
    const bool finished = RunUntil(
        [&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        withinMs);
    EXPECT_TRUE(finished) << "the board's part did not finish";
    CatchUp();
    return done.get();
  }

  // The board is served on a thread of its own; the panels show what it
  // served once the window's loop has taken the activity and repainted.
  void CatchUp() {
    // A question answered by the serving thread: whatever it reported
    // before is queued for the window by now.
    (void)session->Busy();
    Serve(3 * TMainForm::kRefreshMs);
  }

  // Lets the window run for a while with nothing else to do.
  void Serve(int ms) {
    RunUntil([] { return false; }, ms);
  }

  QTemporaryDir settingsDir;
  TempDir images;
  PtyPair pty;
  std::unique_ptr<FdBoardLine> line;
  std::unique_ptr<BoardClient> board;
  std::unique_ptr<ServingThread> session;
  std::unique_ptr<TMainForm> form;
  ScriptedChooser* chooser = nullptr;
};

}  // namespace dorvane::testing
