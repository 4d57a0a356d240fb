// A track write through the session on a real pseudo-terminal: when it counts
// as busy, and what an image changed under an awaited frame gets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "serving/serving_session.h"
#include "session_support.h"
#include "temp_dir.h"

namespace dorvane::testing {
namespace {

class SessionFrame : public SessionOnPty {
 protected:
  void SetUp() override {
    SessionOnPty::SetUp();
    QObject::connect(&session, &ServingSession::idle, [this] { ++idles; });
  }

  int idles = 0;
};

TEST_F(SessionFrame, IsBusyFromTheWritUntilItsStatusIsTakenThenIdleOnce) {
  const std::string path = dir.File("a.dsk", Pattern(10 * 512));
  ASSERT_TRUE(session.LoadImage(0, path).ok());
  EXPECT_FALSE(session.Busy());

  pty.Send(Writ(0, 3, 512));
  ASSERT_EQ(AnswerOn(pty, kBlockSize), kWritGoAhead);
  EXPECT_TRUE(session.Busy());
  const Bytes frame = Frame(Pattern(512, 6));
  pty.Send(Slice(frame, 0, 100));
  RunFor(50);  // a pause in the frame is no quiet that ends it
  EXPECT_TRUE(session.Busy());
  EXPECT_EQ(idles, 0);

  pty.Send(Slice(frame, 100, frame.size() - 100));
  ASSERT_EQ(AnswerOn(pty, kBlockSize), kWsta0);
  ASSERT_TRUE(RunUntil([&] { return !session.Busy(); }));
  RunFor(20);
  EXPECT_EQ(idles, 1);
  const Bytes image = ReadAll(path);
  EXPECT_EQ(Slice(image, 3 * 512, 512), Pattern(512, 6));
}

// Unloaded and loaded again, or with another image, while the board is in the
// middle of the frame: nothing is written anywhere, and the board hears that
// the track was not written.
TEST_F(SessionFrame, ImageChangedUnderAnAwaitedFrameGetsStatusThree) {
  const Bytes first = Pattern(10 * 512, 1);
  const Bytes second = Pattern(10 * 512, 2);
  const std::string firstPath = dir.File("first.dsk", first);
  const std::string secondPath = dir.File("second.dsk", second);
  ASSERT_TRUE(session.LoadImage(2, firstPath).ok());

  const Bytes frame = Frame(Pattern(512, 7));
  pty.Send(Writ(2, 1, 512));
  ASSERT_EQ(AnswerOn(pty, kBlockSize), kWritGoAhead);
  pty.Send(Slice(frame, 0, 200));
  RunFor(20);
  session.UnloadImage(2);
  ASSERT_TRUE(session.LoadImage(2, secondPath).ok());
  pty.Send(Slice(frame, 200, frame.size() - 200));
  EXPECT_EQ(AnswerOn(pty, kBlockSize), kWsta3);

  session.CloseAllImages();
  EXPECT_EQ(ReadAll(firstPath), first);
  EXPECT_EQ(ReadAll(secondPath), second);
}

// A request of the views (a load, an unload, a port change) that touches the
// drive whose frame is awaited waits for the frame; the track goes to the
// image that was in the drive when the board began it. Other drives change
// at once.
TEST_F(SessionFrame, RequestsWaitForTheFrameOfTheirDriveOnly) {
  const Bytes first = Pattern(10 * 512, 1);
  const std::string firstPath = dir.File("first.dsk", first);
  const std::string secondPath = dir.File("second.dsk", Pattern(10 * 512, 2));
  const std::string otherPath = dir.File("other.dsk", Pattern(10 * 512, 3));
  ASSERT_TRUE(session.LoadImage(2, firstPath).ok());

  const Bytes track = Pattern(512, 7);
  const Bytes frame = Frame(track);
  pty.Send(Writ(2, 1, 512));
  ASSERT_EQ(AnswerOn(pty, kBlockSize), kWritGoAhead);
  pty.Send(Slice(frame, 0, 200));
  RunFor(20);
  std::vector<std::string> ran;
  session.RunBetweenExchanges(2, [&] {
    session.UnloadImage(2);
    ASSERT_TRUE(session.LoadImage(2, secondPath).ok());
    ran.push_back("drive 2");
  });
  session.RunBetweenExchanges(0, [&] {
    ASSERT_TRUE(session.LoadImage(0, otherPath).ok());
    ran.push_back("drive 0");
  });
  EXPECT_TRUE(ran.empty()) << "a later request jumped a held one";
  session.RunBetweenExchanges(ServingSession::kWholeSession, [&] { ran.push_back("line"); });
  RunFor(20);
  EXPECT_TRUE(ran.empty());

  pty.Send(Slice(frame, 200, frame.size() - 200));
  EXPECT_EQ(AnswerOn(pty, kBlockSize), kWsta0);
  ASSERT_TRUE(RunUntil([&] { return ran.size() == 3; }));
  EXPECT_EQ(ran, (std::vector<std::string>{"drive 2", "drive 0", "line"}));
  EXPECT_EQ(session.drives().ImagePath(2), secondPath);
  session.CloseAllImages();
  Bytes expected = first;
  std::copy(track.begin(), track.end(), expected.begin() + 512);
  EXPECT_EQ(ReadAll(firstPath), expected);

  // With no frame awaited, a request runs at once.
  session.RunBetweenExchanges(1, [&] { ran.push_back("now"); });
  EXPECT_EQ(ran.back(), "now");
}

}  // namespace
}  // namespace dorvane::testing
