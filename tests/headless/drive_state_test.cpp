// The drives remembered by dorvane-serve: the file's format, its atomic save
// under kills, and a restart that brings back what the page changed.
#include "headless/drive_state.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "http_client.h"
#include "pty_pair.h"
#include "serve_process.h"
#include "temp_dir.h"
#include "wire_bytes.h"

namespace dorvane::testing {
namespace {

using namespace std::chrono_literals;

QString Q(const std::string& s) { return QString::fromStdString(s); }

// A file that is missing or cannot be opened reads as empty bytes, the same as an empty file.
// ParseDriveState refuses empty text as "not JSON", so a caller that parses the result fails in
// both cases.
QByteArray FileBytes(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Uses slots 0 and 15, the two ends of the range, and a path with a non-ASCII letter, so an
// off-by-one in the drive number or a lossy text encoding breaks the comparison. The entries left
// empty must come back empty too, since whole states are compared.
TEST(DriveState, RoundTripsAndIgnoresMembersItDoesNotKnow) {
  DriveState state;
  state[0] = RememberedDrive{QStringLiteral("/images/système.dsk"), false};
  state[15] = RememberedDrive{QStringLiteral("/images/master.dsk"), true};
  const Result<DriveState> back = ParseDriveState(DriveStateJson(state));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, state);

  // A later version's members beside "drives" and in its entries.
  const Result<DriveState> later = ParseDriveState(
      R"({"drives":[{"drive":3,"image":"/a.dsk","protected":true,"side":2}],"later":{"games":[]}})");
  ASSERT_TRUE(later.ok()) << later.error();
  ASSERT_TRUE((*later)[3].has_value());
  EXPECT_EQ((*later)[3]->image, QStringLiteral("/a.dsk"));
  EXPECT_TRUE((*later)[3]->protect);
}

// Drives and sets share one JSON text, and each parser takes its own part of it: ParseDiskSets
// must give back the sets, and ParseDriveState the drives as if no sets were there.
TEST(DriveState, SetsRoundTripBesideTheDrivesAndBadOnesAreRefused) {
  DriveState state;
  state[1] = RememberedDrive{QStringLiteral("/images/a.dsk"), false};
  web::DiskSets sets;
  sets[QStringLiteral("Jeux vidéo")][0] = DriveTable::DriveLoad{"/images/b.dsk", true};
  sets[QStringLiteral("Jeux vidéo")][7] = DriveTable::DriveLoad{"/images/c.dsk", false};
  // A set without drives is still a set, so its name must survive the round trip and not be
  // dropped as empty.
  sets[QStringLiteral("nothing")] = {};
  const QByteArray json = DriveStateJson(state, sets);
  const Result<web::DiskSets> back = ParseDiskSets(json);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, sets);
  EXPECT_EQ(*ParseDriveState(json), state);
  EXPECT_TRUE(ParseDiskSets(DriveStateJson(state))->empty()) << "a state without sets has none";

  // Each text is valid JSON with a good "drives" list, so only the sets can cause the refusal.
  // Faults inside a named set carry its name in the message, as in "set a: ..." for drive 16, one
  // past the last slot.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"drives":[],"sets":{}})", "\"sets\" is not a list"},
      {R"({"drives":[],"sets":[{"name":"a"}]})", "a set without a name or a \"drives\" list"},
      {R"({"drives":[],"sets":[{"name":".a","drives":[]}]})", "a set's name: A set name may not start with a dot"},
      {R"({"drives":[],"sets":[{"name":"a","drives":[{"drive":16,"image":"/a"}]}]})",
       "set a: a drive entry without a drive number 0 to 15"},
      {R"({"drives":[],"sets":[{"name":"a","drives":[]},{"name":"a","drives":[]}]})", "set a is listed twice"},
  };
  for (const auto& [text, reason] : cases) {
    const Result<web::DiskSets> parsed = ParseDiskSets(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.error(), reason) << text;
  }
}

TEST(DriveState, RefusesWhatIsNoState) {
  // The second text is cut off before its closing brackets, as a torn write would leave it. The
  // 1.5 and "1" entries pin that a drive number must be a whole JSON number: it is neither rounded
  // nor converted from a string.
  const std::pair<const char*, const char*> cases[] = {
      {"", "not JSON"},
      {"{\"drives\":[{\"drive\":1,\"image\":\"/a.dsk\"}", "not JSON"},
      {"[]", "not an object with a \"drives\" list"},
      {"{\"drives\":{}}", "not an object with a \"drives\" list"},
      {"{\"drives\":[{\"drive\":16,\"image\":\"/a.dsk\"}]}", "a drive entry without a drive number 0 to 15"},
      {"{\"drives\":[{\"drive\":1.5,\"image\":\"/a.dsk\"}]}", "a drive entry without a drive number 0 to 15"},
      {"{\"drives\":[{\"drive\":\"1\",\"image\":\"/a.dsk\"}]}", "a drive entry without a drive number 0 to 15"},
      {"{\"drives\":[7]}", "a drive entry without a drive number 0 to 15"},
      {"{\"drives\":[{\"drive\":1,\"image\":\"\"}]}", "drive 1 has no image path"},
      {"{\"drives\":[{\"drive\":1,\"image\":\"/a\",\"protected\":\"yes\"}]}",
       "drive 1: \"protected\" is not true or false"},
      {"{\"drives\":[{\"drive\":1,\"image\":\"/a\"},{\"drive\":1,\"image\":\"/b\"}]}", "drive 1 is listed twice"},
  };
  for (const auto& [text, reason] : cases) {
    const Result<DriveState> parsed = ParseDriveState(text);
    ASSERT_FALSE(parsed.ok()) << text;
    // Only the start is compared, because the "not JSON" message goes on with the parser's own
    // detail after a colon. The set messages in the test above are compared whole.
    EXPECT_EQ(parsed.error().substr(0, std::strlen(reason)), reason) << text;
  }
}

// A missing file is the normal first start: an empty state and no problem to report. A file that
// does not parse is a problem, but it must not stop the program or lose the bytes.
TEST(DriveState, MissingFileIsAnEmptyStateAndABadOneIsKeptBeside) {
  TempDir dir;
  const QString path = Q((dir.path() / "state.json").string());
  const DriveStateRead none = ReadDriveState(path);
  EXPECT_FALSE(none.problem);
  EXPECT_EQ(none.state, DriveState{});

  dir.File("state.json", {'{', 'o', 'o', 'p', 's'});
  const DriveStateRead bad = ReadDriveState(path);
  ASSERT_TRUE(bad.problem);
  EXPECT_TRUE(bad.problem->startsWith(QStringLiteral("state file %1 cannot be used (not JSON: ").arg(path)))
      << bad.problem->toStdString();
  EXPECT_TRUE(bad.problem->endsWith(QStringLiteral("kept as %1.bad, starting without it").arg(path)));
  // The bad file is moved and not copied: nothing remains under the state's name, so the next save
  // cannot overwrite the bytes that were kept.
  EXPECT_FALSE(QFile::exists(path));
  EXPECT_EQ(FileBytes(path + ".bad"), QByteArray("{oops"));
}

// A save killed at any moment leaves the state before it or the one it
// wrote, never a mix, an empty file or nothing.
TEST(DriveState, SurvivesAKillAtAnyPointOfASave) {
  TempDir dir;
  const QString path = Q((dir.path() / "state.json").string());
  // Two states of different sizes, so that a torn write would show.
  DriveState small, large;
  small[0] = RememberedDrive{QStringLiteral("/images/a.dsk"), false};
  // Sixteen drives with 200-character paths, "aaa..." for drive 0 up to "ppp..." for drive 15, the
  // even ones protected. Each slot differs from its neighbours, so a misplaced entry would not
  // compare equal.
  for (int d = 0; d < kDriveSlots; ++d)
    large[static_cast<std::size_t>(d)] = RememberedDrive{QString(200, QChar(u'a' + d)), d % 2 == 0};
  // Saved before the first round so that a child killed before it finishes any save still leaves a
  // readable state. Without it an early kill would leave no file, and the parse below would fail.
  ASSERT_TRUE(SaveDriveState(path, small).ok());

  // The fixed seed repeats the same delays in each run; where in a save the kill lands still
  // depends on scheduling.
  std::mt19937 random(17);
  int sawSmall = 0, sawLarge = 0;
  for (int round = 0; round < 200; ++round) {
    const pid_t child = ::fork();
    if (child == 0) {
      // The child saves without end, starting with the large state, and never returns from here.
      // It therefore runs neither the rest of the test nor the destructor of its copy of the
      // temporary folder, which the parent still uses.
      for (unsigned i = 0;; ++i) (void)SaveDriveState(path, i % 2 ? small : large);
    }
    // Between 0 and 2999 microseconds, so that kills land before the first save, within one and
    // after several.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The wait ensures the writer is gone before the file is read, and the check that a signal
    // ended it shows it was still saving and had not exited by itself.
    ASSERT_TRUE(WIFSIGNALED(status));

    const Result<DriveState> read = ParseDriveState(FileBytes(path));
    ASSERT_TRUE(read.ok()) << "round " << round << ": " << read.error();
    ASSERT_TRUE(*read == small || *read == large) << "round " << round;
    (*read == small ? sawSmall : sawLarge)++;
  }
  // Both states were seen, so the kills fell amid the saves.
  EXPECT_GT(sawSmall, 0);
  EXPECT_GT(sawLarge, 0);
  // What a kill leaves behind is only ever the one temporary file, which
  // the state never names.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    // One fixed temporary name means that 200 kills leave at most one stray file; a unique name
    // for each save would pile them up and fail here.
    const QString name = Q(entry.path().string());
    EXPECT_TRUE(name == path || name == DriveStateTemporary(path)) << name.toStdString();
  }
}

// Asks the running server afresh at each call. A body that is not JSON, or has no "drives", gives
// an empty array and no failure at this point.
QJsonArray StateDrives(quint16 port) {
  const HttpReply reply = Exchange(port, RequestBytes("GET", "/api/state"));
  return QJsonDocument::fromJson(QByteArray::fromStdString(reply.body)).object().value("drives").toArray();
}

// A drive that is not listed gives an empty object, whose members read as false, 0 or an empty
// string.
QJsonObject DriveIn(const QJsonArray& drives, int d) {
  for (const QJsonValue& v : drives)
    if (v.toObject().value("drive").toInt() == d) return v.toObject();
  return {};
}

HttpReply Post(quint16 port, const std::string& target, const std::string& body) {
  return Exchange(port, RequestBytes("POST", target, "Content-Type: application/json\r\n", body));
}

// Runs dorvane-serve as a separate process on two images of equal size, 10 × 4384 = 43840 bytes. A
// test typically starts it, changes drives over HTTP, stops it, and then reads the state file or
// starts it again with the same one. The state file does not exist until a test or the server
// writes it.
class ServeWithState : public ::testing::Test {
 protected:
  ServeWithState() {
    std::filesystem::create_directory(dir.path() / "images");
    a = dir.File("images/a.dsk", Pattern(10 * 4384, 1));
    b = dir.File("images/b.dsk", Pattern(10 * 4384, 2));
    state = Q((dir.path() / "state.json").string());
  }

  // dorvane-serve with the web page and the state, waiting for a port that
  // is not there: the drives are what matters here.
  std::unique_ptr<ServeProcess> Start(QStringList more = {}) {
    // Each start takes a new port and stores it in the fixture, so requests after a restart reach
    // the newest process.
    port = FreeLoopbackPort();
    QStringList arguments{"--port",   "ttyNoSuchPort", "--listen", QString::number(port), "--images",
                          Q((dir.path() / "images").string()), "--state", state};
    arguments += more;
    auto serve = std::make_unique<ServeProcess>(arguments);
    // Tests send requests and search the log as soon as this returns, so the start-up lines and
    // the web port must be ready by the time this line is logged. EXPECT is used because ASSERT
    // cannot be used in a function that returns a value.
    EXPECT_TRUE(serve->WaitForLog("waiting for ttyNoSuchPort")) << serve->log().toStdString();
    return serve;
  }
  // Exit code 0 shows that SIGTERM was handled as an orderly stop. Tests read or replace the state
  // file only after this, when the process can no longer write it.
  static void Stop(ServeProcess& serve) {
    serve.Signal(SIGTERM);
    EXPECT_EQ(serve.WaitForExit(), 0) << serve.log().toStdString();
  }

  TempDir dir;
  std::string a, b;
  QString state;
  quint16 port = 0;
};

TEST_F(ServeWithState, RestartBringsBackTheDrivesLoadedProtectedAndSwappedFromThePage) {
  {
    auto serve = Start();
    ASSERT_EQ(Post(port, "/api/drives/1/load", R"({"image":"a.dsk"})").status, 200);
    ASSERT_EQ(Post(port, "/api/drives/2/load", R"({"image":"b.dsk"})").status, 200);
    ASSERT_EQ(Post(port, "/api/drives/2/protect", R"({"on":true})").status, 200);
    // Drive 5 is empty, so the swap moves b.dsk there and leaves drive 2 empty. The protection set
    // on drive 2 must travel with the disk.
    ASSERT_EQ(Post(port, "/api/drives/swap", R"({"a":2,"b":5})").status, 200);
    Stop(*serve);
  }
  EXPECT_FALSE(QFile::exists(DriveStateTemporary(state)));

  auto serve = Start();
  EXPECT_TRUE(serve->log().contains(QStringLiteral("drive 1: %1, ").arg(Q(a))));
  EXPECT_TRUE(serve->log().contains(QStringLiteral("drive 5: %1, 43840 bytes, 10 tracks of 4384 bytes, "
                                                   "write-protected\n")
                                        .arg(Q(b))))
      << serve->log().toStdString();
  const QJsonArray drives = StateDrives(port);
  EXPECT_EQ(DriveIn(drives, 1).value("image").toString(), "a.dsk");
  EXPECT_FALSE(DriveIn(drives, 1).value("protected").toBool());
  EXPECT_FALSE(DriveIn(drives, 2).value("loaded").toBool());
  EXPECT_EQ(DriveIn(drives, 5).value("image").toString(), "b.dsk");
  // "user" marks protection that was asked for, as opposed to "file" for an image that cannot be
  // written; the restart must keep that difference.
  EXPECT_EQ(DriveIn(drives, 5).value("protectedBy").toString(), "user");

  // An unload is remembered as well.
  ASSERT_EQ(Post(port, "/api/drives/1/unload", "").status, 200);
  Stop(*serve);
  const Result<DriveState> saved = ParseDriveState(FileBytes(state));
  ASSERT_TRUE(saved.ok());
  EXPECT_FALSE((*saved)[1]);
  ASSERT_TRUE((*saved)[5]);
  EXPECT_TRUE((*saved)[5]->protect);
}

TEST_F(ServeWithState, SetsAreRememberedAcrossRestartsAndALoadIsRememberedAsTheDrives) {
  {
    auto serve = Start();
    ASSERT_EQ(Post(port, "/api/drives/0/load", R"({"image":"a.dsk"})").status, 200);
    ASSERT_EQ(Post(port, "/api/drives/0/protect", R"({"on":true})").status, 200);
    ASSERT_EQ(Post(port, "/api/drives/1/load", R"({"image":"b.dsk"})").status, 200);
    // The set is a snapshot of the drives at this moment: a.dsk protected in 0, b.dsk in 1. The
    // unload that follows changes the drives but must not change the set.
    ASSERT_EQ(Post(port, "/api/sets/work", "").status, 201);
    ASSERT_EQ(Post(port, "/api/drives/1/unload", "").status, 200);
    Stop(*serve);
  }
  const Result<web::DiskSets> kept = ParseDiskSets(FileBytes(state));
  ASSERT_TRUE(kept.ok()) << kept.error();
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ(kept->at("work")[0], (DriveTable::DriveLoad{a, true}));
  EXPECT_EQ(kept->at("work")[1], (DriveTable::DriveLoad{b, false}));

  {
    auto serve = Start();
    const HttpReply list = Exchange(port, RequestBytes("GET", "/api/sets"));
    EXPECT_NE(list.body.find("\"name\":\"work\""), std::string::npos) << list.body;
    // Drive 1 must start empty, or the load of the set below would prove nothing.
    EXPECT_FALSE(DriveIn(StateDrives(port), 1).value("loaded").toBool());
    ASSERT_EQ(Post(port, "/api/sets/work/load", "").status, 200);
    EXPECT_EQ(DriveIn(StateDrives(port), 1).value("image").toString(), "b.dsk");
    Stop(*serve);
  }
  const Result<DriveState> drives = ParseDriveState(FileBytes(state));
  ASSERT_TRUE(drives.ok());
  ASSERT_TRUE((*drives)[1]);
  EXPECT_EQ((*drives)[1]->image, Q(b));

  // A set whose image has gone stays listed; loading it is refused and
  // changes nothing.
  std::filesystem::remove(b);
  auto serve = Start();
  // The remembered drive 1 names the removed b.dsk, so it starts empty, and unloading an empty
  // drive is answered with 409.
  ASSERT_EQ(Post(port, "/api/drives/1/unload", "").status, 409) << "b.dsk was not loaded at start";
  // Drive 0 is emptied first because the set also holds a.dsk, which still exists. If the refused
  // load filled the drives one by one, a.dsk would turn up in drive 0 and the check below would
  // catch it.
  ASSERT_EQ(Post(port, "/api/drives/0/unload", "").status, 200);
  const HttpReply refused = Post(port, "/api/sets/work/load", "");
  EXPECT_EQ(refused.status, 409);
  EXPECT_NE(refused.body.find("b.dsk"), std::string::npos) << refused.body;
  EXPECT_FALSE(DriveIn(StateDrives(port), 0).value("loaded").toBool());
  EXPECT_NE(Exchange(port, RequestBytes("GET", "/api/sets")).body.find("\"work\""), std::string::npos);
  Stop(*serve);
}

TEST_F(ServeWithState, OptionsWinForTheDrivesTheyName) {
  DriveState remembered;
  remembered[0] = RememberedDrive{Q(a), true};
  // Remembered as protected, but with a.dsk. The option puts b.dsk into this drive, and protection
  // belongs to the remembered disk, so it must not pass to the new one.
  remembered[1] = RememberedDrive{Q(a), true};
  remembered[2] = RememberedDrive{Q(b), false};
  ASSERT_TRUE(SaveDriveState(state, remembered).ok());
  // Drive 0: the same disk, so its protection stays; drive 1: another disk;
  // drive 2: protected by the command line.
  auto serve = Start({"--drive", "0=" + Q(a), "--drive", "1=" + Q(b), "--protect", "2"});
  const QJsonArray drives = StateDrives(port);
  EXPECT_EQ(DriveIn(drives, 0).value("protectedBy").toString(), "user");
  EXPECT_EQ(DriveIn(drives, 1).value("image").toString(), "b.dsk");
  EXPECT_FALSE(DriveIn(drives, 1).value("protected").toBool());
  // No --drive names drive 2, so its remembered image stays and --protect only adds to it.
  EXPECT_EQ(DriveIn(drives, 2).value("image").toString(), "b.dsk");
  EXPECT_TRUE(DriveIn(drives, 2).value("protected").toBool());
  Stop(*serve);
}

TEST_F(ServeWithState, GoneImageLeavesItsDriveEmptyAndABadFileIsKeptBeside) {
  DriveState remembered;
  remembered[0] = RememberedDrive{Q(a), false};
  remembered[3] = RememberedDrive{Q((dir.path() / "images/gone.dsk").string()), false};
  ASSERT_TRUE(SaveDriveState(state, remembered).ok());
  {
    auto serve = Start();
    EXPECT_TRUE(serve->log().contains(
        QStringLiteral("drive 3: the remembered image cannot be loaded, so the drive is empty: Cannot open file "
                       "%1/images/gone.dsk: No such file or directory\n")
            .arg(Q(dir.path().string()))))
        << serve->log().toStdString();
    // One image that cannot be loaded costs only its own drive; the others are still restored.
    EXPECT_TRUE(DriveIn(StateDrives(port), 0).value("loaded").toBool());
    Stop(*serve);
  }

  dir.File("state.json", {'n', 'o', 'p', 'e'});
  auto serve = Start();
  EXPECT_TRUE(serve->log().contains(QStringLiteral("dorvane-serve: state file %1 cannot be used (not JSON: ").arg(state)))
      << serve->log().toStdString();
  EXPECT_EQ(FileBytes(state + ".bad"), QByteArray("nope"));
  // Drive 0 was loaded in the run before, so finding it empty shows that nothing of the old state
  // was used.
  EXPECT_FALSE(DriveIn(StateDrives(port), 0).value("loaded").toBool());
  Stop(*serve);
}

// What can be no state file is refused at start, before anything opens it:
// a FIFO would hold the start for good, and a save would replace a device.
TEST_F(ServeWithState, WhatIsNoRegularFileIsRefusedAsTheStateFile) {
  const QString fifo = Q((dir.path() / "state.fifo").string());
  ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  const std::pair<QString, QString> cases[] = {
      {fifo, "a FIFO"},
      {"/dev/null", "a character device"},
      {Q(dir.path().string()), "a folder"},
  };
  for (const auto& [path, what] : cases) {
    SCOPED_TRACE(path.toStdString());
    // The process must end by itself with code 2, so it is not started through Start, which waits
    // for a running server.
    ServeProcess serve({"--port", "ttyNoSuchPort", "--state", path});
    EXPECT_EQ(serve.WaitForExit(), 2);
    // The whole log is compared: the refusal must be the only thing said, with no line about
    // waiting for the port.
    EXPECT_EQ(serve.log(), QStringLiteral("dorvane-serve: --state: %1 is %2, not a file to keep the drives in\n")
                               .arg(path, what));
  }
  // The path must still be the character device after the run, not a regular file saved over it.
  struct stat st {};
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// Root may write anything, so the file is made read-only as root makes a
// master disk: no write bit for anyone.
TEST_F(ServeWithState, ReadOnlyImageLoadsProtectedAndIsToldOnce) {
  ::chmod(b.c_str(), 0444);
  auto serve = Start({"--drive", "4=" + Q(b)});
  const QString told = QStringLiteral("drive 4: %1 may not be written by dorvane-serve, so it is loaded "
                                      "write-protected\n")
                           .arg(Q(b));
  EXPECT_EQ(serve->log().count(told), 1) << serve->log().toStdString();
  EXPECT_EQ(DriveIn(StateDrives(port), 4).value("protectedBy").toString(), "file");
  // Protection that comes from the file cannot be switched off from the page; the request is
  // refused with 409.
  EXPECT_EQ(Post(port, "/api/drives/4/protect", R"({"on":false})").status, 409);

  // Moved to another drive it is not told again; unloaded and loaded from
  // the page, it is.
  ASSERT_EQ(Post(port, "/api/drives/swap", R"({"a":4,"b":6})").status, 200);
  ASSERT_EQ(Post(port, "/api/drives/6/unload", "").status, 200);
  ASSERT_EQ(Post(port, "/api/drives/7/load", R"({"image":"b.dsk"})").status, 200);
  // The line for drive 7 comes only after the load request, so it is waited for. The replacement
  // works on a copy because QString::replace changes the string it is called on, and the original
  // text is needed again for drive 6.
  EXPECT_TRUE(serve->WaitForLog(QString(told).replace("drive 4", "drive 7")));
  EXPECT_FALSE(serve->log().contains(QString(told).replace("drive 4", "drive 6")));
  Stop(*serve);
}

}  // namespace
}  // namespace dorvane::testing
