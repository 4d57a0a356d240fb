// The session's port policy on real pseudo-terminals: what a failed open
// reports, and how a lost port is taken back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QSerialPort>

#include "serial_port/qt_serial_port.h"
#include "serving/serving_session.h"
#include "session_support.h"
#include "temp_dir.h"

namespace dorvane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// What the session said about its port, in order.
struct PortSignals {
  explicit PortSignals(ServingSession& session) {
    QObject::connect(&session, &ServingSession::portFailed,
                     [this](const QString& e) { events.push_back("failed: " + e); });
    QObject::connect(&session, &ServingSession::portLost,
                     [this](const QString&) { events.push_back("lost"); });
    QObject::connect(&session, &ServingSession::portServing,
                     [this] { events.push_back("serving"); });
  }
  std::vector<QString> events;
};

TEST(SessionPortFailure, IsReportedWithThePortsOwnTextWhenAskedFor) {
  PtyPair held;
  ASSERT_TRUE(held.ok());
  // Another program's.
  const Result<std::unique_ptr<QSerialPort>> other = OpenSerialPort(held.portName(), 460800);
  ASSERT_TRUE(other.ok());

  struct Case {
    QString portName;
    bool report;
    QString text;  // empty: whatever the system says, as long as it says something
  };
  const Case cases[] = {
      {"pts/99999", true, {}},
      {"pts/99999", false, {}},
      {held.portName(), true, held.portName() + " is in use by another program"},
      {"", true, "No port chosen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.portName.toStdString() + (c.report ? " reported" : " not reported"));
    ServingSession session;
    PortSignals seen(session);
    const Status opened = session.OpenPort(c.portName, 460800, c.report);
    ASSERT_FALSE(opened.ok());
    const QString error = QString::fromStdString(opened.error());
    EXPECT_FALSE(error.isEmpty());
    if (!c.text.isEmpty()) {
      EXPECT_EQ(error, c.text);
    }
    if (c.report)
      EXPECT_THAT(seen.events, ElementsAre("failed: " + error));
    else
      EXPECT_THAT(seen.events, IsEmpty());
    EXPECT_FALSE(session.PortOpen());
    // The window leaves a failed pick to its user: nothing is retried.
    EXPECT_FALSE(session.AwaitingPort());
    EXPECT_EQ(session.portName(), c.portName);
  }
}

// The port goes away (an adapter unplugged, a simulator ended) and comes back
// under the same name.
class LostPort : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(first.ok());
    link.PointAt(first);
    ASSERT_TRUE(session.OpenPort(link.portName(), 460800).ok());
    first.ReleaseSlave();
    pty_ = &first;
    ASSERT_EQ(Stat(), StatAnswer(0));
  }

  // Loses the port: the board's end of the pty closes and its slave goes,
  // and so does the name (the system may give the pty's number to the next
  // pty that anyone opens).
  void Lose() {
    link.Remove();
    first.CloseMaster();
    ASSERT_TRUE(RunUntil([&] { return !session.PortOpen(); }));
  }

  Bytes Stat() {
    pty_->Send(testing::Stat(0, 0));
    return AnswerOn(*pty_, kBlockSize);
  }

  TempDir dir;
  PtyPair first;
  PortLink link{dir.path() / "board"};
  ServingSession session;
  PortSignals seen{session};
  const PtyPair* pty_ = nullptr;
};

TEST_F(LostPort, IsTriedAgainOnceASecondAndServedAgainWhenBack) {
  Lose();
  EXPECT_TRUE(session.AwaitingPort());
  RunFor(1500);  // a try or two meanwhile, each failing quietly
  EXPECT_FALSE(session.PortOpen());

  PtyPair second;
  ASSERT_TRUE(second.ok());
  link.PointAt(second);
  ASSERT_TRUE(RunUntil([&] { return session.PortOpen(); }, 2500));
  second.ReleaseSlave();
  EXPECT_FALSE(session.AwaitingPort());
  EXPECT_EQ(session.portName(), link.portName());
  EXPECT_THAT(seen.events, ElementsAre("serving", "lost", "serving"));
  pty_ = &second;
  EXPECT_EQ(Stat(), StatAnswer(0));
}

TEST_F(LostPort, ClosePortEndsTheTries) {
  Lose();
  ASSERT_TRUE(session.AwaitingPort());
  session.ClosePort();
  EXPECT_FALSE(session.AwaitingPort());

  PtyPair second;
  ASSERT_TRUE(second.ok());
  link.PointAt(second);
  RunFor(1500);
  EXPECT_FALSE(session.PortOpen());
  EXPECT_THAT(seen.events, ElementsAre("serving", "lost"));
}

// The board's end goes away in the middle of a track's frame: the frame can
// never come, so the next line's bytes are blocks of their own, and nothing
// is written.
TEST_F(LostPort, EndsAFrameAwaitedFromIt) {
  const Bytes image = Pattern(10 * 512);
  const std::string path = dir.File("a.dsk", image);
  ASSERT_TRUE(session.LoadImage(0, path).ok());
  std::vector<Exchange> served;
  QObject::connect(&session, &ServingSession::served,
                   [&](const Exchange& x) { served.push_back(x); });
  first.Send(Writ(0, 2, 512));
  ASSERT_EQ(AnswerOn(first, kBlockSize), kWritGoAhead);
  first.Send(Slice(Frame(Pattern(512, 3)), 0, 100));
  RunFor(20);
  Lose();
  EXPECT_FALSE(session.Busy());
  // The set-up's STAT is reported once its answer has gone, which on a line
  // that refuses a write now and then may be after the connect above.
  std::erase_if(served, [](const Exchange& x) { return x.answer == Exchange::Answer::kStat; });
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0].answer, Exchange::Answer::kWriteStatus);
  EXPECT_EQ(served[0].status, 2);

  PtyPair second;
  ASSERT_TRUE(second.ok());
  link.PointAt(second);
  ASSERT_TRUE(RunUntil([&] { return session.PortOpen(); }, 2500));
  second.ReleaseSlave();
  pty_ = &second;
  EXPECT_EQ(Stat(), StatAnswer(1));
  session.CloseAllImages();
  EXPECT_EQ(ReadAll(path), image);
}

// A service may start before its adapter is plugged in; the window does not
// wait for a port it could not open.
TEST(AbsentPort, IsWaitedForOnlyWhenTheOwnerAsks) {
  for (const bool retry : {true, false}) {
    SCOPED_TRACE(retry ? "retried" : "not retried");
    TempDir dir;
    PortLink link(dir.path() / "board");
    ServingSession session;
    session.setRetryWhileAbsent(retry);
    PortSignals seen(session);
    ASSERT_FALSE(session.OpenPort(link.portName(), 460800, false).ok());
    EXPECT_EQ(session.AwaitingPort(), retry);

    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    link.PointAt(pty);
    EXPECT_EQ(RunUntil([&] { return session.PortOpen(); }, retry ? 2500 : 1500), retry);
    EXPECT_EQ(seen.events, retry ? std::vector<QString>{"serving"} : std::vector<QString>{});
  }
}

}  // namespace
}  // namespace dorvane::testing
