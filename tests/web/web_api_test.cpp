// The JSON API over loopback: each action on real files, each refusal and
// its status, the rules for image names, and who may call.
#include <QFile>
#include <fstream>

#include "web/access.h"
#include "web/image_folder.h"
#include "web_fixture.h"

namespace dorvane::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::size_t kTrack = 4384;

class WebApi : public WebFixture {
 protected:
  void SetUp() override {
    a = Image("a.dsk", Pattern(20 * kTrack, 1));
    Image("B.dsk", Pattern(1000, 2));
    Image("\xC3\xA9t\xC3\xA9.dsk", Pattern(300, 3));  // "été.dsk"
    Image(".hidden", Pattern(10));
    fs::create_directory(images.path() / "sub");
    outsideFile = outside.File("secret.dsk", Pattern(500, 4));
    fs::create_symlink(outsideFile, images.path() / "out-link");
    fs::create_symlink("a.dsk", images.path() / "in-link");
    fs::create_symlink("gone.dsk", images.path() / "dangling");
  }

  std::string a;
  TempDir outside;
  std::string outsideFile;
};

TEST_F(WebApi, StateShowsTheWindowsFourDrivesAndOthersWhileLoaded) {
  StartWeb();
  QJsonObject s = State();
  ASSERT_EQ(s.value("drives").toArray().size(), 4);
  for (int d = 0; d < 4; ++d) {
    const QJsonObject drive = s.value("drives").toArray()[d].toObject();
    EXPECT_EQ(drive.value("drive").toInt(), d);
    EXPECT_FALSE(drive.value("loaded").toBool());
    EXPECT_TRUE(drive.value("image").isNull());
    EXPECT_TRUE(drive.value("track").isNull());
  }
  EXPECT_EQ(s.value("port").toObject().value("state").toString(), "closed");

  EXPECT_EQ(PostJson("/api/drives/9/load", R"({"image":"a.dsk"})").status, 200);
  s = State();
  ASSERT_EQ(s.value("drives").toArray().size(), 5);
  const QJsonObject nine = s.value("drives").toArray()[4].toObject();
  EXPECT_EQ(nine.value("drive").toInt(), 9);
  EXPECT_EQ(nine.value("image").toString(), "a.dsk");
  EXPECT_EQ(nine.value("maxTrack").toInt(), 34);
  EXPECT_EQ(PostJson("/api/drives/9/unload", "").status, 200);
  EXPECT_EQ(State().value("drives").toArray().size(), 4);
}

// Drives loaded by the program at start, not through the page, are shown by
// their images' names too; only one inside the folder can be downloaded.
TEST_F(WebApi, DrivesLoadedAtStartAreShownByName) {
  ASSERT_TRUE(session.LoadImage(0, (images.path() / "in-link").string()).ok());
  ASSERT_TRUE(session.LoadImage(3, outsideFile).ok());
  StartWeb();
  EXPECT_EQ(Drive(0).value("image").toString(), "a.dsk");
  EXPECT_TRUE(Drive(0).value("inFolder").toBool());
  EXPECT_EQ(Drive(3).value("image").toString(), "secret.dsk");
  EXPECT_FALSE(Drive(3).value("inFolder").toBool());
  const QJsonArray list = JsonOf(Call("GET", "/api/images")).value("images").toArray();
  EXPECT_EQ(list[0].toObject().value("drives").toArray(), QJsonArray{0});
}

TEST_F(WebApi, ImagesListsThePlainFilesInsideTheFolder) {
  StartWeb();
  ASSERT_EQ(PostJson("/api/drives/1/load", R"({"image":"in-link"})").status, 200);
  const HttpReply r = Call("GET", "/api/images");
  ASSERT_EQ(r.status, 200);
  const QJsonArray list = JsonOf(r).value("images").toArray();
  QStringList names;
  for (const QJsonValue v : list) names << v.toObject().value("name").toString();
  // Not the hidden file, the folder, the dangling link nor the link out.
  EXPECT_EQ(names, (QStringList{"a.dsk", "B.dsk", "in-link", QString::fromUtf8("\xC3\xA9t\xC3\xA9.dsk")}));
  EXPECT_EQ(list[0].toObject().value("size").toInteger(), 20 * 4384);
  // The link and its target are one image, loaded in drive 1.
  EXPECT_EQ(list[0].toObject().value("drives").toArray(), QJsonArray{1});
  EXPECT_EQ(list[2].toObject().value("drives").toArray(), QJsonArray{1});
  EXPECT_EQ(list[1].toObject().value("drives").toArray(), QJsonArray{});
}

TEST_F(WebApi, LoadAndUnloadChangeTheSessionsDrives) {
  StartWeb();
  const HttpReply load = PostJson("/api/drives/1/load", R"({"image":"a.dsk"})");
  ASSERT_EQ(load.status, 200) << load.body;
  EXPECT_TRUE(session.drives().DriveLoaded(1));
  EXPECT_EQ(Drive(1).value("image").toString(), "a.dsk");
  EXPECT_TRUE(Drive(1).value("loaded").toBool());

  // The same image may be in two drives, as in the window.
  EXPECT_EQ(PostJson("/api/drives/0/load", R"({"image":"a.dsk"})").status, 200);
  EXPECT_EQ(PostJson("/api/drives/1/unload", "{}").status, 200);
  EXPECT_FALSE(session.drives().DriveLoaded(1));
  EXPECT_TRUE(session.drives().DriveLoaded(0));
  EXPECT_FALSE(Drive(1).value("loaded").toBool());
  EXPECT_TRUE(Drive(1).value("image").isNull());
}

TEST_F(WebApi, ProtectionAndSwapShowInTheState) {
  const std::string master = Image("master.dsk", Pattern(1000, 6));
  // No write bit for anyone: even root's dorvane-serve may not write it.
  std::filesystem::permissions(master, std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
  StartWeb();
  ASSERT_EQ(PostJson("/api/drives/0/load", R"({"image":"a.dsk"})").status, 200);
  EXPECT_FALSE(Drive(0).value("protected").toBool());
  EXPECT_TRUE(Drive(0).value("protectedBy").isNull());
  // An empty drive is protected by nobody.
  EXPECT_FALSE(Drive(1).value("protected").toBool());
  EXPECT_TRUE(Drive(1).value("protectedBy").isNull());

  const HttpReply on = PostJson("/api/drives/0/protect", R"({"on":true})");
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(JsonOf(on).value("protectedBy").toString(), "user");
  EXPECT_TRUE(Drive(0).value("protected").toBool());
  EXPECT_EQ(Drive(0).value("protectedBy").toString(), "user");

  // Image and protection change drives together; the empty drive's place
  // is taken by nothing.
  ASSERT_EQ(PostJson("/api/drives/swap", R"({"a":0,"b":11})").status, 200);
  EXPECT_FALSE(Drive(0).value("loaded").toBool());
  EXPECT_FALSE(Drive(0).value("protected").toBool());
  EXPECT_EQ(Drive(11).value("image").toString(), "a.dsk");
  EXPECT_EQ(Drive(11).value("protectedBy").toString(), "user");
  EXPECT_EQ(session.drives().DriveProtection(11), Protection::kUser);
  ASSERT_EQ(PostJson("/api/drives/11/protect", R"({"on":false})").status, 200);
  EXPECT_FALSE(Drive(11).value("protected").toBool());
  // Two empty drives swap too.
  EXPECT_EQ(PostJson("/api/drives/swap", R"({"a":3,"b":4})").status, 200);

  ASSERT_EQ(PostJson("/api/drives/2/load", R"({"image":"master.dsk"})").status, 200);
  EXPECT_EQ(Drive(2).value("protectedBy").toString(), "file");
  const HttpReply off = PostJson("/api/drives/2/protect", R"({"on":false})");
  EXPECT_EQ(off.status, 409);
  EXPECT_EQ(JsonOf(off).value("error").toString(),
            "Drive 2: the image file may not be written, so the drive stays write-protected");
  EXPECT_EQ(PostJson("/api/drives/2/protect", R"({"on":true})").status, 200);
  EXPECT_EQ(Drive(2).value("protectedBy").toString(), "file");
}

TEST_F(WebApi, DownloadSendsTheWholeImageUnderItsName) {
  const Bytes big = Pattern(3 * 1024 * 1024 + 17, 5);
  Image("big.dsk", big);
  StartWeb();
  const HttpReply r = Call("GET", "/api/images/big.dsk");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, Text(big));
  EXPECT_EQ(r.header("content-type"), "application/octet-stream");
  EXPECT_NE(r.header("content-disposition").find("filename=\"big.dsk\""), std::string::npos);

  const HttpReply utf8 = Call("GET", "/api/images/%C3%A9t%C3%A9.dsk");
  ASSERT_EQ(utf8.status, 200);
  EXPECT_EQ(utf8.body, Text(Pattern(300, 3)));
  EXPECT_NE(utf8.header("content-disposition").find("filename*=UTF-8''%C3%A9t%C3%A9.dsk"),
            std::string::npos);
}

TEST_F(WebApi, UploadStoresTheImageAndNeverReplacesOne) {
  StartWeb();
  const Bytes image = Pattern(1024 * 1024 + 3, 6);
  const std::vector<std::string> before = FolderNames();
  const HttpReply r = Upload("new%20one.dsk", Text(image));
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(ReadAll((images.path() / "new one.dsk").string()), image);
  // Nothing else is left in the folder: no temporary file.
  std::vector<std::string> after = before;
  after.push_back("new one.dsk");
  std::sort(after.begin(), after.end());
  EXPECT_EQ(FolderNames(), after);

  ASSERT_EQ(PostJson("/api/drives/2/load", R"({"image":"new one.dsk"})").status, 200);
  EXPECT_EQ(Upload("new%20one.dsk", "other bytes").status, 409);
  EXPECT_EQ(ReadAll((images.path() / "new one.dsk").string()), image);
  EXPECT_EQ(FolderNames(), after);
}

TEST_F(WebApi, UploadCutOffLeavesNothingBehind) {
  StartWeb();
  const std::vector<std::string> before = FolderNames();
  WhileRunning([this] {
    Socket s(port);
    s.Send("POST /api/images/cut.dsk HTTP/1.1\r\nHost: 127.0.0.1\r\n"
           "Content-Type: application/octet-stream\r\nContent-Length: 1000000\r\n\r\n" +
           std::string(300000, 'x'));
    std::this_thread::sleep_for(100ms);
    return 0;
  });
  RunFor(200ms);
  EXPECT_EQ(FolderNames(), before);
}

TEST_F(WebApi, BlankIsTracksTimesTrackLengthOfOneByte) {
  StartWeb();
  struct Case {
    std::string json;
    std::string name;
    std::size_t size;
    std::uint8_t fill;
  };
  const Case cases[] = {
      {R"({"name":"cpm.dsk","tracks":77,"trackLength":3328})", "cpm.dsk", 77 * 3328, 0xE5},
      {R"({"name":"zero.dsk","tracks":2,"trackLength":4384,"fill":0})", "zero.dsk", 2 * 4384, 0x00},
      {R"({"name":"max.dsk","tracks":4096,"trackLength":4384,"fill":255})", "max.dsk", 4096 * 4384, 0xFF},
      {R"({"name":"one.dsk","tracks":1,"trackLength":1,"fill":7})", "one.dsk", 1, 0x07},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const HttpReply r = PostJson("/api/blank", c.json);
    ASSERT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(JsonOf(r).value("size").toInteger(), static_cast<qint64>(c.size));
    const Bytes made = ReadAll((images.path() / c.name).string());
    ASSERT_EQ(made.size(), c.size);
    EXPECT_EQ(std::count(made.begin(), made.end(), c.fill), static_cast<std::ptrdiff_t>(c.size));
  }
}

// Every refusal, as a script would meet it; each is JSON with the reason.
TEST_F(WebApi, RefusalsHaveTheirStatus) {
  StartWeb();
  ASSERT_EQ(PostJson("/api/drives/2/load", R"({"image":"B.dsk"})").status, 200);
  const std::string json = "Content-Type: application/json\r\n";
  const std::string octets = "Content-Type: application/octet-stream\r\n";
  struct Case {
    std::string what;
    std::string request;
    int status;
  };
  const std::string big(web::kMaxJsonBytes + 1, ' ');
  const Case cases[] = {
      {"unknown call", RequestBytes("GET", "/api/nothing"), 404},
      {"unknown page", RequestBytes("GET", "/secret.txt"), 404},
      {"GET on load", RequestBytes("GET", "/api/drives/1/load"), 405},
      {"GET on unload", RequestBytes("GET", "/api/drives/2/unload"), 405},
      {"GET on blank", RequestBytes("GET", "/api/blank"), 405},
      {"POST on state", RequestBytes("POST", "/api/state", json, "{}"), 405},
      {"PUT on an image", RequestBytes("PUT", "/api/images/B.dsk", octets, "x"), 405},
      {"OPTIONS", RequestBytes("OPTIONS", "/api/state"), 405},
      {"drive 16", RequestBytes("POST", "/api/drives/16/load", json, R"({"image":"a.dsk"})"), 404},
      // Drive 1 by another name, and it holds no image.
      {"drive 01", RequestBytes("POST", "/api/drives/01/unload", json, "{}"), 409},
      {"drive 001", RequestBytes("POST", "/api/drives/001/unload", json, "{}"), 404},
      {"drive -1", RequestBytes("POST", "/api/drives/-1/unload", json, "{}"), 404},
      {"load, not JSON", RequestBytes("POST", "/api/drives/1/load", json, "a.dsk"), 400},
      {"load, no name", RequestBytes("POST", "/api/drives/1/load", json, R"({"image":5})"), 400},
      {"load, no such image", RequestBytes("POST", "/api/drives/1/load", json, R"({"image":"x.dsk"})"), 404},
      {"load, drive busy", RequestBytes("POST", "/api/drives/2/load", json, R"({"image":"a.dsk"})"), 409},
      {"load, form type", RequestBytes("POST", "/api/drives/1/load", "Content-Type: text/plain\r\n", R"({"image":"a.dsk"})"), 415},
      {"load, body too large", RequestBytes("POST", "/api/drives/1/load", json, big), 413},
      {"unload, empty drive", RequestBytes("POST", "/api/drives/1/unload", json, "{}"), 409},
      {"unload, form type", RequestBytes("POST", "/api/drives/2/unload", "Content-Type: application/x-www-form-urlencoded\r\n", "a=b"), 415},
      {"unload, text type", RequestBytes("POST", "/api/drives/2/unload", "Content-Type: text/plain\r\n", ""), 415},
      {"protect, empty drive", RequestBytes("POST", "/api/drives/1/protect", json, R"({"on":true})"), 409},
      {"protect, not a switch", RequestBytes("POST", "/api/drives/2/protect", json, R"({"on":"yes"})"), 400},
      {"protect, no body", RequestBytes("POST", "/api/drives/2/protect", json, ""), 400},
      {"protect, drive 16", RequestBytes("POST", "/api/drives/16/protect", json, R"({"on":true})"), 404},
      {"GET on protect", RequestBytes("GET", "/api/drives/2/protect"), 405},
      {"swap, one drive twice", RequestBytes("POST", "/api/drives/swap", json, R"({"a":2,"b":2})"), 400},
      {"swap, drive 16", RequestBytes("POST", "/api/drives/swap", json, R"({"a":2,"b":16})"), 400},
      {"swap, drive as text", RequestBytes("POST", "/api/drives/swap", json, R"({"a":"2","b":1})"), 400},
      {"swap, fraction", RequestBytes("POST", "/api/drives/swap", json, R"({"a":2,"b":1.5})"), 400},
      {"swap, one drive", RequestBytes("POST", "/api/drives/swap", json, R"({"a":2})"), 400},
      {"swap, not JSON", RequestBytes("POST", "/api/drives/swap", json, "2,1"), 400},
      {"GET on swap", RequestBytes("GET", "/api/drives/swap"), 405},
      {"download, no such image", RequestBytes("GET", "/api/images/x.dsk"), 404},
      {"upload, name taken", RequestBytes("POST", "/api/images/a.dsk", octets, "xyz"), 409},
      {"upload, name of a loaded image", RequestBytes("POST", "/api/images/B.dsk", octets, "xyz"), 409},
      {"upload, empty", RequestBytes("POST", "/api/images/e.dsk", octets, ""), 400},
      {"upload, form type", RequestBytes("POST", "/api/images/f.dsk", "Content-Type: text/plain\r\n", "xyz"), 415},
      {"upload, over 64 MiB, refused before the body",
       "POST /api/images/huge.dsk HTTP/1.1\r\nHost: 127.0.0.1\r\n" + octets +
           "Content-Length: 67108865\r\nExpect: 100-continue\r\n\r\n",
       413},
      {"upload, no length",
       "POST /api/images/n.dsk HTTP/1.1\r\nHost: 127.0.0.1\r\n" + octets + "Connection: close\r\n\r\n", 411},
      {"upload, chunked",
       "POST /api/images/c.dsk HTTP/1.1\r\nHost: 127.0.0.1\r\n" + octets +
           "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       411},
      {"blank, no tracks", RequestBytes("POST", "/api/blank", json, R"({"name":"n.dsk","tracks":0,"trackLength":128})"), 400},
      {"blank, too many tracks", RequestBytes("POST", "/api/blank", json, R"({"name":"n.dsk","tracks":4097,"trackLength":128})"), 400},
      {"blank, track too long", RequestBytes("POST", "/api/blank", json, R"({"name":"n.dsk","tracks":1,"trackLength":4385})"), 400},
      {"blank, fill not a byte", RequestBytes("POST", "/api/blank", json, R"({"name":"n.dsk","tracks":1,"trackLength":1,"fill":256})"), 400},
      {"blank, tracks as text", RequestBytes("POST", "/api/blank", json, R"({"name":"n.dsk","tracks":"77","trackLength":128})"), 400},
      {"blank, fraction", RequestBytes("POST", "/api/blank", json, R"({"name":"n.dsk","tracks":1.5,"trackLength":128})"), 400},
      {"blank, name taken", RequestBytes("POST", "/api/blank", json, R"({"name":"a.dsk","tracks":1,"trackLength":1})"), 409},
      {"malformed request line", "GET /api/state\r\nHost: x\r\n\r\n", 400},
      {"no Host", "GET /api/state HTTP/1.1\r\n\r\n", 400},
      {"folded header", "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nX: a\r\n b\r\n\r\n", 400},
      {"stray CR before the head's end", "GET /api/state HTTP/1.0\r\r\n\r\n", 400},
      {"stray CR in the request line", "GET /api/state\r HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {"two lengths", "POST /api/drives/1/unload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"head over 16 KiB", "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nX: " + std::string(17000, 'a') + "\r\n\r\n", 431},
      {"broken escape", RequestBytes("GET", "/api/images/a%2"), 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const HttpReply r = Exchange(port, c.request);
    EXPECT_EQ(r.status, c.status) << r.raw;
    if (c.status != 405) continue;
    EXPECT_FALSE(r.header("allow").empty());
  }
  for (const Case& c : cases) {
    const HttpReply r = Exchange(port, c.request);
    SCOPED_TRACE(c.what);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_TRUE(JsonOf(r).value("error").isString()) << r.body;
    EXPECT_EQ(r.raw.find("Access-Control-"), std::string::npos);
  }
  // None of them changed anything.
  EXPECT_TRUE(session.drives().DriveLoaded(2));
  EXPECT_FALSE(session.drives().DriveLoaded(1));
  EXPECT_EQ(ReadAll(a), Pattern(20 * kTrack, 1));
  EXPECT_FALSE(fs::exists(images.path() / "n.dsk"));
  EXPECT_FALSE(fs::exists(images.path() / "huge.dsk"));
}

// A name is one file name in the folder, and nothing it resolves to lies
// outside it; an upload never goes through a link.
TEST_F(WebApi, ImagesAreNamedNeverPathed) {
  StartWeb();
  struct Case {
    std::string name;  // as it stands in the URL
    int download;
    int load;
    int upload;
  };
  const Case cases[] = {
      {"a.dsk", 200, 200, 409},
      {"in-link", 200, 200, 409},
      {"%C3%A9t%C3%A9.dsk", 200, 200, 409},
      {"out-link", 403, 403, 409},
      {"dangling", 404, 404, 409},
      {"sub", 404, 404, 409},
      {"..", 400, 400, 400},
      {"..%2Fsecret.dsk", 400, 400, 400},
      {"%2E%2E%2F%2E%2E%2Fetc%2Fpasswd", 400, 400, 400},
      {"%2Fetc%2Fpasswd", 400, 400, 400},
      {"sub%2Fx.dsk", 400, 400, 400},
      {"a%5Cb.dsk", 400, 400, 400},
      {".hidden", 400, 400, 400},
      {"%00a.dsk", 400, 400, 400},
      {"a%0Ab.dsk", 400, 400, 400},
      {"%FF.dsk", 400, 400, 400},
      {std::string(256, 'n'), 400, 400, 400},
      {"fresh.dsk", 404, 404, 201},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Call("GET", "/api/images/" + c.name).status, c.download);
    // The load call names the image in JSON, where it is not URL-encoded.
    const QString decoded = QUrl::fromPercentEncoding(QByteArray::fromStdString(c.name));
    const QByteArray body = QJsonDocument(QJsonObject{{"image", decoded}}).toJson(QJsonDocument::Compact);
    if (c.name.find("%FF") == std::string::npos) {
      EXPECT_EQ(PostJson("/api/drives/3/load", body.toStdString()).status, c.load);
      if (session.drives().DriveLoaded(3)) {
        EXPECT_EQ(PostJson("/api/drives/3/unload", "").status, 200);
      }
    }
    EXPECT_EQ(Upload(c.name, "new bytes").status, c.upload);
  }
  // Nothing outside the folder was touched, nothing written through a link.
  EXPECT_EQ(ReadAll(outsideFile), Pattern(500, 4));
  EXPECT_EQ(ReadAll(a), Pattern(20 * kTrack, 1));
  EXPECT_FALSE(fs::exists(images.path() / "gone.dsk"));
  EXPECT_EQ(ReadAll((images.path() / "fresh.dsk").string()), Bytes({'n', 'e', 'w', ' ', 'b', 'y', 't', 'e', 's'}));
  EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);
}

// A name that has no exact UTF-8 form, from a path or from JSON, would be
// stored under another name than the one answered.
TEST_F(WebApi, NamesThatAreNotUnicodeAreRefused) {
  StartWeb();
  const std::vector<std::string> before = FolderNames();
  const std::string blank = R"(,"tracks":1,"trackLength":16})";
  struct Case {
    std::string what;
    HttpReply reply;
  };
  const Case cases[] = {
      {"upload, encoded surrogate", Upload("%ED%A0%80.dsk", "x")},
      {"upload, overlong slash", Upload("a%C0%AFb.dsk", "x")},
      {"upload, cut short", Upload("a%E2%82.dsk", "x")},
      {"upload, above U+10FFFF", Upload("%F4%90%80%80.dsk", "x")},
      {"blank, lone high surrogate", PostJson("/api/blank", R"({"name":"\ud800.dsk")" + blank)},
      {"blank, lone low surrogate", PostJson("/api/blank", R"({"name":"a\udc00")" + blank)},
      {"blank, swapped pair", PostJson("/api/blank", R"({"name":"\udcbe\ud83d.dsk")" + blank)},
      {"blank, raw bytes not UTF-8", PostJson("/api/blank", "{\"name\":\"\xFF\xFE.dsk\"" + blank)},
      {"load, lone surrogate", PostJson("/api/drives/1/load", R"({"image":"\ud800"})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.reply.status, 400) << c.reply.body;
  }
  EXPECT_EQ(FolderNames(), before);

  // A whole pair is a character like any other, stored and answered alike.
  const HttpReply made = PostJson("/api/blank", R"({"name":"\ud83d\udcbe.dsk")" + blank);
  ASSERT_EQ(made.status, 201) << made.body;
  const QString answered = JsonOf(made).value("name").toString();
  EXPECT_EQ(answered.toStdString(), "\xF0\x9F\x92\xBE.dsk");
  EXPECT_TRUE(fs::exists(images.path() / "\xF0\x9F\x92\xBE.dsk"));
  EXPECT_EQ(Call("GET", "/api/images/" + QUrl::toPercentEncoding(answered).toStdString()).body,
            std::string(16, '\xE5'));
}

// HEAD is a GET without the body: the same status and length, then the next
// request on the same connection, as for any other answer.
TEST_F(WebApi, HeadIsAGetWithoutTheBody) {
  StartWeb();
  const std::string get = Call("GET", "/api/state").header("content-length");
  const std::string host = "Host: 127.0.0.1\r\n";
  const std::string raw = WhileRunning([&] {
    Socket s(port);
    s.Send("HEAD /api/state HTTP/1.1\r\n" + host + "\r\n" +
           "HEAD /api/images/B.dsk HTTP/1.1\r\n" + host + "\r\n" +
           "HEAD /api/blank HTTP/1.1\r\n" + host + "\r\n" +
           "HEAD /nothing HTTP/1.1\r\n" + host + "\r\n" +
           "HEAD / HTTP/1.1\r\n" + host + "\r\n" +
           "GET /api/state HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
    std::string all;
    bool closed = false;
    while (!closed) {
      const std::string got = s.ReceiveSome(5s, &closed);
      if (got.empty() && !closed) break;
      all += got;
    }
    return all;
  });
  // Each HEAD answer is its head alone: the next answer begins right after.
  std::vector<std::string> heads;
  std::size_t at = 0;
  for (int i = 0; i < 5; ++i) {
    const std::size_t end = raw.find("\r\n\r\n", at);
    ASSERT_NE(end, std::string::npos) << raw;
    heads.push_back(raw.substr(at, end + 4 - at));
    at = end + 4;
  }
  EXPECT_EQ(heads[0].substr(0, 12), "HTTP/1.1 200");
  EXPECT_NE(heads[0].find("Content-Length: " + get + "\r\n"), std::string::npos);
  EXPECT_EQ(heads[1].substr(0, 12), "HTTP/1.1 200");
  EXPECT_NE(heads[1].find("Content-Length: 1000\r\n"), std::string::npos);
  EXPECT_EQ(heads[2].substr(0, 12), "HTTP/1.1 405");
  EXPECT_NE(heads[2].find("Allow: POST\r\n"), std::string::npos);
  EXPECT_EQ(heads[3].substr(0, 12), "HTTP/1.1 404");
  EXPECT_EQ(heads[4].substr(0, 12), "HTTP/1.1 200");
  for (const std::string& h : heads) EXPECT_EQ(h.find("Connection: close"), std::string::npos) << h;
  // Then the GET, answered in full.
  const std::string last = raw.substr(at);
  ASSERT_EQ(last.substr(0, 12), "HTTP/1.1 200");
  const std::size_t body = last.find("\r\n\r\n");
  EXPECT_EQ(std::to_string(last.size() - body - 4), get);

  // A live view asked for by HEAD is its head, and the end.
  const HttpReply events = Exchange(port, RequestBytes("HEAD", "/api/events"));
  EXPECT_EQ(events.status, 200);
  EXPECT_EQ(events.header("content-type"), "text/event-stream");
  EXPECT_EQ(events.body, "");
  // Other methods are still refused, saying which are allowed.
  EXPECT_EQ(Call("PUT", "/api/state").header("allow"), "GET, HEAD");
  EXPECT_EQ(Call("PUT", "/api/images/B.dsk").header("allow"), "GET, HEAD, POST");
}

// Blank lines before a request are skipped, but no more than a head may
// hold: past that the client is refused at once, not at the head's time-out.
TEST_F(WebApi, BlankLinesBeforeARequestAreBounded) {
  web::WebOptions o;
  o.timeouts.headMs = 60000;
  StartWeb(std::nullopt, o);
  EXPECT_EQ(Exchange(port, "\r\n\n\r\n" + RequestBytes("GET", "/api/state")).status, 200);
  const HttpReply flood = WhileRunning([this] {
    Socket s(port);
    s.Send(std::string(web::kMaxHeadBytes + 2, '\n'));
    return s.ReadReply(20s);
  });
  EXPECT_EQ(flood.status, 400);
  EXPECT_NE(flood.body.find("blank lines"), std::string::npos) << flood.body;
}

TEST_F(WebApi, EveryCallNeedsTheTokenWhenThereIsOne) {
  const QByteArray token = "correct-horse-battery-staple";
  StartWeb(token);
  struct Case {
    std::string authorization;
    int status;
  };
  const Case cases[] = {
      {"", 401},
      {"Authorization: Basic Y29ycmVjdDp4\r\n", 401},
      {"Authorization: Bearer wrong\r\n", 403},
      {"Authorization: Bearer correct-horse-battery-stapl\r\n", 403},
      {"Authorization: Bearer correct-horse-battery-staplee\r\n", 403},
      {"Authorization: Bearer CORRECT-HORSE-BATTERY-STAPLE\r\n", 403},
      {"Authorization: Bearer correct-horse-battery-staple\r\n", 200},
      {"Authorization: bearer correct-horse-battery-staple\r\n", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authorization);
    for (const std::string& call : {std::string("GET /api/state"), std::string("GET /api/images"),
                                    std::string("GET /api/images/a.dsk")}) {
      const std::string method = call.substr(0, call.find(' '));
      const HttpReply r = Exchange(port, RequestBytes(method, call.substr(call.find(' ') + 1), c.authorization));
      EXPECT_EQ(r.status, c.status) << call;
      if (c.status == 401) {
        EXPECT_EQ(r.header("www-authenticate").rfind("Bearer", 0), 0u);
      }
    }
    const HttpReply load = Exchange(
        port, RequestBytes("POST", "/api/drives/0/load", c.authorization + "Content-Type: application/json\r\n",
                           R"({"image":"a.dsk"})"));
    EXPECT_EQ(load.status, c.status);
    EXPECT_EQ(session.drives().DriveLoaded(0), c.status == 200);
    if (session.drives().DriveLoaded(0)) session.UnloadImage(0);
  }
  // The page itself holds nothing secret: it is what asks for the token.
  EXPECT_EQ(Exchange(port, RequestBytes("GET", "/")).status, 200);
  // With a token, the Host is no longer what keeps others out.
  EXPECT_EQ(Exchange(port, RequestBytes("GET", "/api/state",
                                        "Authorization: Bearer correct-horse-battery-staple\r\n", "",
                                        "dorvane.example:8080"))
                .status,
            200);
}

// Without a token, on loopback: only requests addressed to a loopback name
// are answered (a site's name re-pointed at 127.0.0.1 gets nothing), and a
// request from another site's page is refused.
TEST_F(WebApi, WithoutATokenOnlyLoopbackNamesAndNoOtherSites) {
  StartWeb();
  const std::string p = std::to_string(port);
  struct Case {
    std::string host;
    std::string origin;
    int status;
  };
  const Case cases[] = {
      {"127.0.0.1:" + p, "", 200},
      {"localhost:" + p, "", 200},
      {"LOCALHOST", "", 200},
      {"[::1]:" + p, "", 200},
      {"127.0.0.2", "", 200},
      {"attacker.example:" + p, "", 403},
      {"127.0.0.1.attacker.example", "", 403},
      {"localhost.attacker.example", "", 403},
      {"10.0.0.1:" + p, "", 403},
      {"[::1", "", 403},
      {"127.0.0.1:" + p, "http://127.0.0.1:" + p, 200},
      {"localhost:" + p, "http://localhost:" + p, 200},
      {"127.0.0.1:" + p, "http://attacker.example", 403},
      {"127.0.0.1:" + p, "http://127.0.0.1:1", 403},
      {"127.0.0.1:" + p, "null", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " / " + c.origin);
    const std::string origin = c.origin.empty() ? "" : "Origin: " + c.origin + "\r\n";
    EXPECT_EQ(Exchange(port, RequestBytes("GET", "/", origin, "", c.host)).status, c.status);
    const HttpReply r = Exchange(
        port, RequestBytes("POST", "/api/drives/1/load", origin + "Content-Type: application/json\r\n",
                           R"({"image":"a.dsk"})", c.host));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(session.drives().DriveLoaded(1), c.status == 200);
    if (session.drives().DriveLoaded(1)) session.UnloadImage(1);
  }
}

TEST(WebAccess, ListenAddresses) {
  struct Case {
    std::string text;
    std::string address;  // empty: refused
    quint16 port;
  };
  const Case cases[] = {
      {"8080", "127.0.0.1", 8080},
      {"127.0.0.1:80", "127.0.0.1", 80},
      {"localhost:8080", "127.0.0.1", 8080},
      {"0.0.0.0:8080", "0.0.0.0", 8080},
      {"192.168.1.5:65535", "192.168.1.5", 65535},
      {"[::1]:8080", "::1", 8080},
      {"[::]:8080", "::", 8080},
      {"0", "", 0},
      {"65536", "", 0},
      {"80a", "", 0},
      {"", "", 0},
      {":8080", "", 0},
      {"::1:8080", "", 0},
      {"[::1]8080", "", 0},
      {"example.org:80", "", 0},
      {"127.0.0.1:", "", 0},
      {"+80", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<web::ListenAddress> parsed = web::ParseListen(QString::fromStdString(c.text));
    if (c.address.empty()) {
      EXPECT_FALSE(parsed.ok());
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed->address.toString().toStdString(), c.address);
    EXPECT_EQ(parsed->port, c.port);
  }
}

TEST(WebAccess, TokenFiles) {
  TempDir dir;
  struct Case {
    std::string contents;
    std::string token;  // empty: refused
  };
  const Case cases[] = {
      {"0123456789abcdef\n", "0123456789abcdef"},
      {"  0123456789abcdef  \r\nsecond line\n", "0123456789abcdef"},
      {"0123456789abcde\n", ""},
      {"\n", ""},
      {"", ""},
      {"0123456789 abcdef\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contents);
    const std::string path = dir.File("token", Bytes(c.contents.begin(), c.contents.end()));
    const Result<QByteArray> got = web::ReadTokenFile(QString::fromStdString(path));
    if (c.token.empty()) {
      EXPECT_FALSE(got.ok());
    } else {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(got->toStdString(), c.token);
    }
  }
  EXPECT_FALSE(web::ReadTokenFile(QString::fromStdString((dir.path() / "none").string())).ok());
}

TEST(WebAccess, OnlyLoopbackStartsWithoutAToken) {
  TempDir dir;
  ServingThread session;
  struct Case {
    QHostAddress address;
    bool token;
    bool starts;
  };
  const Case cases[] = {
      {QHostAddress(QHostAddress::LocalHost), false, true},
      {QHostAddress(QHostAddress::LocalHostIPv6), false, true},
      {QHostAddress(QHostAddress::AnyIPv4), false, false},
      {QHostAddress(QHostAddress::Any), false, false},
      {QHostAddress("192.168.1.5"), false, false},
      {QHostAddress(QHostAddress::LocalHost), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address.toString().toStdString());
    web::WebOptions o;
    o.imagesDir = QString::fromStdString(dir.path().string());
    o.listen = {c.address, 0};
    if (c.token) o.token = "0123456789abcdef";
    web::WebServer server(session, o);
    const Status started = server.start();
    EXPECT_EQ(started.ok(), c.starts) << started.error();
  }
  web::WebOptions missing;
  missing.imagesDir = QString::fromStdString((dir.path() / "nowhere").string());
  web::WebServer server(session, missing);
  EXPECT_FALSE(server.start().ok());
}

TEST(WebAccess, TokenComparison) {
  EXPECT_TRUE(web::TokenMatches("0123456789abcdef", "0123456789abcdef"));
  EXPECT_FALSE(web::TokenMatches("0123456789abcdeF", "0123456789abcdef"));
  EXPECT_FALSE(web::TokenMatches("0123456789abcde", "0123456789abcdef"));
  EXPECT_FALSE(web::TokenMatches("", "0123456789abcdef"));
}

}  // namespace
}  // namespace dorvane::testing
