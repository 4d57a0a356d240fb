// The images folder managed from the API: renaming, deleting and copying
// images on real files, never an image that a drive holds, never replacing
// one; and each drive's last write, which the page asks about before it
// unloads.
#include <future>

#include "event_loop.h"
#include "pty_pair.h"
#include "web_fixture.h"
#include "wire_bytes.h"

namespace dorvane::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class WebLibrary : public WebFixture {
 protected:
  void SetUp() override {
    Image("a.dsk", a);
    Image("b.dsk", b);
    StartWeb();
  }
  HttpReply Rename(const std::string& name, const std::string& to) {
    return PostJson("/api/images/" + name + "/rename", R"({"to":")" + to + R"("})");
  }
  HttpReply Copy(const std::string& name, const std::string& to) {
    return PostJson("/api/images/" + name + "/copy", R"({"to":")" + to + R"("})");
  }
  HttpReply Delete(const std::string& name) { return Call("POST", "/api/images/" + name + "/delete"); }
  std::vector<std::string> Listed() {
    std::vector<std::string> out;
    for (const QJsonValue v : JsonOf(Call("GET", "/api/images")).value("images").toArray())
      out.push_back(v.toObject().value("name").toString().toStdString());
    return out;
  }
  Bytes Contents(const std::string& name) { return ReadAll((images.path() / name).string()); }

  const Bytes a = Pattern(20 * 4384, 1);
  const Bytes b = Pattern(1000, 2);
};

TEST_F(WebLibrary, RenameMovesTheImageAndNeverReplacesOne) {
  const int version = State().value("imagesVersion").toInt();
  const HttpReply r = Rename("a.dsk", "boot disk.dsk");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(JsonOf(r).value("name").toString(), "boot disk.dsk");
  EXPECT_EQ(FolderNames(), (std::vector<std::string>{"b.dsk", "boot disk.dsk"}));
  EXPECT_EQ(Contents("boot disk.dsk"), a);
  EXPECT_EQ(Listed(), (std::vector<std::string>{"b.dsk", "boot disk.dsk"}));
  EXPECT_GT(State().value("imagesVersion").toInt(), version);

  const HttpReply taken = Rename("b.dsk", "boot disk.dsk");
  EXPECT_EQ(taken.status, 409) << taken.body;
  EXPECT_EQ(Contents("boot disk.dsk"), a);
  EXPECT_EQ(Contents("b.dsk"), b);
  EXPECT_EQ(Rename("b.dsk", "b.dsk").status, 409);
  EXPECT_EQ(Rename("gone.dsk", "c.dsk").status, 404);
  // The name in the path is percent-encoded, the new one in the body is not.
  ASSERT_EQ(Rename("boot%20disk.dsk", "%41.dsk").status, 200);
  EXPECT_EQ(Contents("%41.dsk"), a);
}

TEST_F(WebLibrary, CopyWritesAWholeNewImageAndNeverReplacesOne) {
  ASSERT_EQ(PostJson("/api/drives/1/load", R"({"image":"a.dsk"})").status, 200);
  // A loaded image may be copied; the copy is not loaded.
  const HttpReply r = Copy("a.dsk", "a-copy.dsk");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(JsonOf(r).value("size").toInteger(), static_cast<qint64>(a.size()));
  EXPECT_EQ(Contents("a-copy.dsk"), a);
  // No temporary file is left behind.
  EXPECT_EQ(FolderNames(), (std::vector<std::string>{"a-copy.dsk", "a.dsk", "b.dsk"}));
  EXPECT_EQ(Listed(), (std::vector<std::string>{"a-copy.dsk", "a.dsk", "b.dsk"}));

  EXPECT_EQ(Copy("b.dsk", "a-copy.dsk").status, 409);
  EXPECT_EQ(Contents("a-copy.dsk"), a);
  EXPECT_EQ(Copy("gone.dsk", "c.dsk").status, 404);
  EXPECT_EQ(FolderNames(), (std::vector<std::string>{"a-copy.dsk", "a.dsk", "b.dsk"}));
}

TEST_F(WebLibrary, AnImageInADriveIsNeitherRenamedNorDeleted) {
  ASSERT_EQ(PostJson("/api/drives/3/load", R"({"image":"a.dsk"})").status, 200);
  const HttpReply renamed = Rename("a.dsk", "c.dsk");
  EXPECT_EQ(renamed.status, 409);
  EXPECT_NE(renamed.body.find("drive 3"), std::string::npos) << renamed.body;
  EXPECT_EQ(Delete("a.dsk").status, 409);
  EXPECT_EQ(Contents("a.dsk"), a);

  ASSERT_EQ(PostJson("/api/drives/3/unload", "{}").status, 200);
  ASSERT_EQ(Delete("a.dsk").status, 200);
  EXPECT_EQ(FolderNames(), std::vector<std::string>{"b.dsk"});
  EXPECT_EQ(Listed(), std::vector<std::string>{"b.dsk"});
  EXPECT_EQ(Delete("a.dsk").status, 404);

  // A name with a "%1" in it is named as it is, not filled in.
  ASSERT_EQ(Upload("disk%20%251.dsk", Text(a)).status, 201);
  ASSERT_EQ(PostJson("/api/drives/3/load", R"({"image":"disk %1.dsk"})").status, 200);
  const HttpReply held = Rename("disk%20%251.dsk", "c.dsk");
  EXPECT_EQ(held.status, 409);
  EXPECT_NE(held.body.find("disk %1.dsk is in drive 3"), std::string::npos) << held.body;
}

// A load and a delete of one image sent at once: whichever the server takes
// first wins, and a drive never holds an image that has just been deleted.
TEST_F(WebLibrary, ALoadAndADeleteAtOnceNeverLeaveADriveOnADeletedImage) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(fs::exists(images.path() / "a.dsk") || Upload("a.dsk", Text(a)).status == 201);
    const auto send = [this](std::string request) {
      return std::async(std::launch::async, [this, request] {
        Socket s(port);
        s.Send(request);
        return s.ReadReply();
      });
    };
    const auto [load, remove] = WhileRunning([&] {
      auto l = send(RequestBytes("POST", "/api/drives/2/load", "Content-Type: application/json\r\n",
                                 R"({"image":"a.dsk"})"));
      auto d = send(RequestBytes("POST", "/api/images/a.dsk/delete"));
      return std::pair(l.get(), d.get());
    });
    if (load.status == 200) {
      EXPECT_EQ(remove.status, 409) << remove.body;
      EXPECT_TRUE(fs::exists(images.path() / "a.dsk"));
      EXPECT_TRUE(session.drives().DriveLoaded(2));
      ASSERT_EQ(PostJson("/api/drives/2/unload", "{}").status, 200);
    } else {
      EXPECT_EQ(remove.status, 200) << remove.body;
      EXPECT_FALSE(fs::exists(images.path() / "a.dsk"));
      EXPECT_FALSE(session.drives().DriveLoaded(2));
    }
  }
}

TEST_F(WebLibrary, NamesFollowTheFolderRules) {
  struct Case {
    std::string target, body;
    int status;
  };
  const Case cases[] = {
      {"/api/images/a.dsk/rename", R"({"to":"../x.dsk"})", 400},
      {"/api/images/a.dsk/rename", R"({"to":".hidden"})", 400},
      {"/api/images/a.dsk/rename", R"({"to":"sub/x.dsk"})", 400},
      {"/api/images/a.dsk/rename", R"({"to":""})", 400},
      {"/api/images/a.dsk/rename", R"({"name":"x.dsk"})", 400},
      {"/api/images/a.dsk/copy", R"({"to":"..\\x.dsk"})", 400},
      {"/api/images/a.dsk/copy", R"({"to":7})", 400},
      {"/api/images/..%2Fa.dsk/copy", R"({"to":"x.dsk"})", 400},
      {"/api/images/.hidden/delete", "", 400},
  };
  Image(".hidden", Pattern(10));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    const HttpReply r = c.body.empty() ? Call("POST", c.target) : PostJson(c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
  }
  EXPECT_EQ(Call("GET", "/api/images/a.dsk/rename").status, 405);
  EXPECT_EQ(Call("POST", "/api/images/a.dsk/rename", "Content-Type: text/plain\r\n", "x").status, 415);
  EXPECT_EQ(FolderNames(), (std::vector<std::string>{".hidden", "a.dsk", "b.dsk"}));
}

// The board on a pseudo-terminal writes a track of drive 1: the state says
// the drive has a frame in progress, then how long ago it was written.
TEST_F(WebLibrary, TheStateGivesEachDrivesLastWrite) {
  ASSERT_EQ(PostJson("/api/drives/1/load", R"({"image":"a.dsk"})").status, 200);
  EXPECT_TRUE(Drive(1).value("writtenMsAgo").isNull());
  EXPECT_FALSE(Drive(1).value("writing").toBool());

  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  ASSERT_TRUE(session.OpenPort(pty.portName(), 460800).ok());
  pty.ReleaseSlave();
  pty.Send(Writ(1, 2, 4384));
  Bytes answer;
  ASSERT_TRUE(RunUntil([&] {
    const Bytes got = pty.TakeArrived(kBlockSize - answer.size());
    answer.insert(answer.end(), got.begin(), got.end());
    return answer.size() == kBlockSize;
  }));
  EXPECT_TRUE(RunUntil([&] { return Drive(1).value("writing").toBool(); }));
  EXPECT_TRUE(Drive(1).value("writtenMsAgo").isNull());

  pty.Send(Frame(Pattern(4384, 9)));
  ASSERT_TRUE(RunUntil([&] { return !Drive(1).value("writtenMsAgo").isNull(); }));
  const QJsonObject d = Drive(1);
  EXPECT_FALSE(d.value("writing").toBool());
  EXPECT_GE(d.value("writtenMsAgo").toInteger(), 0);
  EXPECT_LT(d.value("writtenMsAgo").toInteger(), 60000);
  EXPECT_TRUE(Drive(0).value("writtenMsAgo").isNull());

  // A fresh image in the drive has not been written.
  ASSERT_EQ(PostJson("/api/drives/1/unload", "{}").status, 200);
  ASSERT_EQ(PostJson("/api/drives/1/load", R"({"image":"b.dsk"})").status, 200);
  EXPECT_TRUE(Drive(1).value("writtenMsAgo").isNull());
}

}  // namespace
}  // namespace dorvane::testing
