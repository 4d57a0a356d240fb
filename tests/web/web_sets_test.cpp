// Disk sets through the API: the drives saved under a name, listed, loaded
// all at once or not at all, and deleted; refused with a bad name or with
// nowhere to keep them.
#include "event_loop.h"
#include "pty_pair.h"
#include "web_fixture.h"
#include "wire_bytes.h"

namespace dorvane::testing {
namespace {

using namespace std::chrono_literals;

// Drives the disk set calls over HTTP and checks each result from several sides: the reply, the
// drives as the API shows them, the collection handed to setsChanged, and in the last test the
// image files. Most tests start the server with a collection in memory, save the drives under a
// name, change them, and load the set again. A set describes the drives as a whole, so loading one
// also empties the drives it holds as empty. Names travel percent-encoded in the path and are
// compared decoded.
constexpr std::size_t kTrack = 4384;

class WebSets : public WebFixture {
 protected:
  void SetUp() override {
    a = Image("a.dsk", Pattern(10 * kTrack, 1));
    b = Image("b.dsk", Pattern(10 * kTrack, 2));
    c = Image("c.dsk", Pattern(10 * kTrack, 3));
  }
  // With sets kept in memory here, as dorvane-serve keeps them in its
  // state file; told records each change the server reports.
  void StartWithSets(web::DiskSets sets = {}) {
    web::WebOptions options;
    options.sets = std::move(sets);
    // Each report is the whole collection, copied, not just the set that changed: told.back() is
    // the state after the last change, and an empty told means no change was reported.
    options.setsChanged = [this](const web::DiskSets& now) { told.push_back(now); };
    StartWeb(std::nullopt, options);
  }
  // drive -> image name, protected; of the drives that hold one.
  std::map<int, std::pair<QString, bool>> Drives() {
    std::map<int, std::pair<QString, bool>> out;
    // Only protection by the user counts as true here; a drive protected for another reason gives
    // false, as an unprotected one does.
    for (const QJsonValue v : State().value("drives").toArray())
      if (v.toObject().value("loaded").toBool())
        out[v.toObject().value("drive").toInt()] = {v.toObject().value("image").toString(),
                                                    v.toObject().value("protectedBy").toString() == "user"};
    return out;
  }
  HttpReply Post(const std::string& target) { return Call("POST", target); }

  // Full paths, as the drive table and the sets hold them; the API's replies give only the file
  // names, such as a.dsk.
  std::string a, b, c;
  std::vector<web::DiskSets> told;
};

TEST_F(WebSets, SavedListedLoadedExactlyAndDeleted) {
  StartWithSets();
  ASSERT_EQ(PostJson("/api/drives/0/load", R"({"image":"a.dsk"})").status, 200);
  ASSERT_EQ(PostJson("/api/drives/0/protect", R"({"on":true})").status, 200);
  ASSERT_EQ(PostJson("/api/drives/5/load", R"({"image":"b.dsk"})").status, 200);
  // Drive 0 with a.dsk, protected, and drive 5 with b.dsk, unprotected; the load further down must
  // bring back exactly this map.
  const auto boot = Drives();

  const HttpReply saved = Post("/api/sets/Boot%20disk");
  EXPECT_EQ(saved.status, 201) << saved.raw;
  EXPECT_FALSE(JsonOf(saved).value("replaced").toBool());
  EXPECT_EQ(Post("/api/sets/Boot%20disk").status, 200) << "the same name again replaces";
  EXPECT_TRUE(JsonOf(Post("/api/sets/Boot%20disk")).value("replaced").toBool());
  ASSERT_FALSE(told.empty());
  ASSERT_TRUE(told.back().contains("Boot disk"));
  EXPECT_EQ(told.back().at("Boot disk")[0], (DriveTable::DriveLoad{a, true}));
  EXPECT_FALSE(told.back().at("Boot disk")[1]) << "an empty drive is saved as empty";

  const QJsonObject list = JsonOf(Call("GET", "/api/sets"));
  EXPECT_TRUE(list.value("available").toBool());
  ASSERT_EQ(list.value("sets").toArray().size(), 1);
  const QJsonObject set = list.value("sets").toArray()[0].toObject();
  EXPECT_EQ(set.value("name").toString(), "Boot disk");
  const QJsonArray drives = set.value("drives").toArray();
  // The listing leaves out empty drives, so the second entry is drive 5 and not drive 1, although
  // the set itself has a place for each.
  ASSERT_EQ(drives.size(), 2);
  EXPECT_EQ(drives[0].toObject().value("image").toString(), "a.dsk");
  EXPECT_TRUE(drives[0].toObject().value("protected").toBool());
  EXPECT_EQ(drives[1].toObject().value("drive").toInt(), 5);
  EXPECT_FALSE(drives[1].toObject().value("protected").toBool());

  // Another setup: drive 0 unprotected with another disk, drive 5 empty,
  // drive 2 loaded; the set brings back exactly what was saved.
  ASSERT_EQ(Post("/api/drives/0/unload").status, 200);
  ASSERT_EQ(PostJson("/api/drives/0/load", R"({"image":"c.dsk"})").status, 200);
  ASSERT_EQ(Post("/api/drives/5/unload").status, 200);
  ASSERT_EQ(PostJson("/api/drives/2/load", R"({"image":"b.dsk"})").status, 200);
  const HttpReply loaded = Post("/api/sets/Boot%20disk/load");
  ASSERT_EQ(loaded.status, 200) << loaded.raw;
  EXPECT_EQ(Drives(), boot);
  // Drive 0 goes from c.dsk back to a.dsk, drive 2 is emptied because the set has nothing there,
  // and drive 5 gets b.dsk again, which drive 2 held until now.
  EXPECT_EQ(JsonOf(loaded).value("changed").toArray(), (QJsonArray{0, 2, 5}));
  EXPECT_EQ(JsonOf(Post("/api/sets/Boot%20disk/load")).value("changed").toArray(), QJsonArray{})
      << "loading what is loaded changes nothing";

  EXPECT_EQ(Post("/api/sets/Boot%20disk/delete").status, 200);
  EXPECT_TRUE(told.back().empty());
  EXPECT_EQ(Post("/api/sets/Boot%20disk/delete").status, 404);
  EXPECT_EQ(Post("/api/sets/Boot%20disk/load").status, 404);
  // The set is already deleted, yet the answer is 405 and not 404: the method is judged before the
  // name is looked up.
  EXPECT_EQ(Call("GET", "/api/sets/Boot%20disk/load").status, 405);
}

TEST_F(WebSets, AnImageGoneOrUnreadableRefusesTheWholeLoadAndNoDriveChanges) {
  StartWithSets();
  ASSERT_EQ(PostJson("/api/drives/0/load", R"({"image":"a.dsk"})").status, 200);
  ASSERT_EQ(PostJson("/api/drives/1/load", R"({"image":"b.dsk"})").status, 200);
  ASSERT_EQ(PostJson("/api/drives/3/load", R"({"image":"c.dsk"})").status, 200);
  ASSERT_EQ(Post("/api/sets/three").status, 201);
  ASSERT_EQ(Post("/api/drives/0/unload").status, 200);
  ASSERT_EQ(Post("/api/drives/1/unload").status, 200);
  ASSERT_EQ(Post("/api/drives/3/unload").status, 200);
  // Drive 2 is empty in the set, so it shows both outcomes: it must keep a.dsk when the load is
  // refused and lose it when the load succeeds.
  ASSERT_EQ(PostJson("/api/drives/2/load", R"({"image":"a.dsk"})").status, 200);
  const auto before = Drives();

  // The last drive's image gone, after the first ones could be opened.
  std::filesystem::rename(c, images.path() / "elsewhere.dsk");
  const HttpReply refused = Post("/api/sets/three/load");
  EXPECT_EQ(refused.status, 409) << refused.raw;
  EXPECT_NE(refused.body.find("c.dsk"), std::string::npos) << refused.body;
  EXPECT_EQ(refused.body.find(images.path().string()), std::string::npos) << "the folder is not told";
  EXPECT_EQ(Drives(), before);

  // Still listed, and loadable once it is back.
  EXPECT_EQ(JsonOf(Call("GET", "/api/sets")).value("sets").toArray().size(), 1);
  std::filesystem::rename(images.path() / "elsewhere.dsk", c);
  EXPECT_EQ(Post("/api/sets/three/load").status, 200);
  // Drives 0, 1 and 3 from the set; a fourth entry would mean that drive 2 was not emptied.
  EXPECT_EQ(Drives().size(), 3u);
}

TEST_F(WebSets, BadNamesAndTooManySetsAreRefused) {
  StartWithSets();
  ASSERT_EQ(PostJson("/api/drives/0/load", R"({"image":"a.dsk"})").status, 200);
  const std::string tooLong(web::kMaxSetNameLength + 1, 'x');
  const std::string longest(web::kMaxSetNameLength, 'x');
  // In turn: a leading dot, a slash, a backslash, a control character, an encoded surrogate, a
  // byte UTF-8 never uses, a lead byte with nothing after it, and one character too many. No such
  // set exists, so 400 rather than 404 from load and delete shows that the name is checked before
  // the lookup.
  for (const std::string& name : {std::string(".hidden"), std::string("a%2Fb"), std::string("a%5Cb"),
                                  std::string("tab%09"), std::string("%ED%A0%80"), std::string("%FF"),
                                  std::string("%C3"), tooLong}) {
    for (const char* call : {"", "/load", "/delete"}) {
      const HttpReply r = Post("/api/sets/" + name + call);
      EXPECT_EQ(r.status, 400) << name << call << ' ' << r.raw;
    }
  }
  EXPECT_TRUE(told.empty());
  // Characters, not bytes, are counted.
  EXPECT_EQ(Post("/api/sets/" + longest).status, 201);
  std::string accented;
  // Each of these characters is two bytes in UTF-8, so the name is at the limit in characters and
  // at twice the limit in bytes.
  for (int i = 0; i < web::kMaxSetNameLength; ++i) accented += "%C3%A9";
  EXPECT_EQ(Post("/api/sets/" + accented).status, 201);
  EXPECT_EQ(Post("/api/sets/%F0%9F%92%BE%20games").status, 201);

  // Starts at 3 because three sets were saved just above: the longest name, the accented one and
  // the one with the emoji. The loop therefore ends with exactly kMaxSets.
  for (int i = 3; i < web::kMaxSets; ++i) ASSERT_EQ(Post("/api/sets/set" + std::to_string(i)).status, 201);
  const HttpReply full = Post("/api/sets/one-more");
  EXPECT_EQ(full.status, 409) << full.raw;
  EXPECT_NE(full.body.find("delete one first"), std::string::npos);
  EXPECT_EQ(Post("/api/sets/set3").status, 200) << "replacing needs no room";
  EXPECT_EQ(JsonOf(Call("GET", "/api/sets")).value("sets").toArray().size(), web::kMaxSets);
}

TEST_F(WebSets, WithoutAPlaceToKeepThemSetsAreRefusedInWords) {
  StartWeb();
  // With a disk in a drive, the refusals below can't come from having nothing to save.
  ASSERT_EQ(PostJson("/api/drives/0/load", R"({"image":"a.dsk"})").status, 200);
  const std::string words = web::kSetsNeedState;
  for (const char* call : {"/api/sets/boot", "/api/sets/boot/load", "/api/sets/boot/delete"}) {
    const HttpReply r = Post(call);
    EXPECT_EQ(r.status, 409) << call;
    EXPECT_NE(r.body.find(words), std::string::npos) << r.body;
  }
  const QJsonObject list = JsonOf(Call("GET", "/api/sets"));
  EXPECT_FALSE(list.value("available").toBool());
  EXPECT_EQ(list.value("error").toString().toStdString(), words);
  EXPECT_TRUE(list.value("sets").toArray().isEmpty());
}

// A set load asked for while the board writes a track waits for the
// frame's end: the track goes to the disk that was in the drive when the
// board began it, and then the drives change.
TEST_F(WebSets, ALoadDuringAFrameWaitsForItsEnd) {
  const Bytes first = Pattern(10 * kTrack, 1);
  // By position: drive 0 gets b.dsk unprotected, drive 1 is empty, drive 2 gets c.dsk protected.
  // The set is handed over at the start, so the test needn't save it first.
  StartWithSets({{"games", web::DiskSet{{DriveTable::DriveLoad{b, false}, std::nullopt,
                                         DriveTable::DriveLoad{c, true}}}}});
  ASSERT_EQ(PostJson("/api/drives/0/load", R"({"image":"a.dsk"})").status, 200);
  PtyPair pty;
  ASSERT_TRUE(session.OpenPort(pty.portName(), 460800).ok());
  pty.ReleaseSlave();

  const Bytes track = Pattern(kTrack, 9);
  const Bytes frame = Frame(track);
  pty.Send(Writ(0, 3, kTrack));
  ASSERT_EQ(pty.Receive(kBlockSize, 3s), kWritGoAhead);
  // Only 1000 bytes of the frame go out, which leaves the session in the middle of the write when
  // the load arrives.
  pty.Send(Slice(frame, 0, 1000));

  // Sent without reading a reply, since none is due until the frame ends. The loop then runs for
  // 200 ms so that the server has taken the request in; otherwise the checks below would hold
  // simply because nothing had arrived.
  Socket load(port);
  ASSERT_TRUE(load.Send(RequestBytes("POST", "/api/sets/games/load")));
  RunFor(200ms);
  EXPECT_EQ(session.drives().ImagePath(0), a) << "loaded in the middle of the frame";
  EXPECT_TRUE(Drive(0).value("writing").toBool());

  pty.Send(Slice(frame, 1000, frame.size() - 1000));
  EXPECT_EQ(pty.Receive(kBlockSize, 3s), kWsta0);
  const HttpReply loaded = WhileRunning([&] { return load.ReadReply(); });
  EXPECT_EQ(loaded.status, 200) << loaded.raw;
  EXPECT_EQ(session.drives().ImagePath(0), b);
  EXPECT_EQ(session.drives().ImagePath(2), c);
  EXPECT_EQ(session.drives().DriveProtection(2), Protection::kUser);

  // The board reads the set's disk in drive 0 now.
  pty.Send(Read(0, 1, kTrack));
  const Bytes second = Pattern(10 * kTrack, 2);
  // Track 1 starts at byte 4384, and b.dsk was made with the same pattern, so the frame must match
  // that slice; the two extra bytes belong to the frame.
  EXPECT_EQ(pty.Receive(kTrack + 2, 3s), Frame(std::span(second).subspan(kTrack, kTrack)));
  session.CloseAllImages();
  Bytes firstAfter = first;
  // Track 3 covers bytes 13152 to 17535 of a.dsk, the disk in the drive when the write began. The
  // whole file is compared, so a stray byte elsewhere fails too.
  std::copy(track.begin(), track.end(), firstAfter.begin() + 3 * kTrack);
  EXPECT_EQ(ReadAll(a), firstAfter);
}

}  // namespace
}  // namespace dorvane::testing
