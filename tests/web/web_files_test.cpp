// The web server's file work, done off its loop: the folder's listing kept
// and rescanned, uploads written behind their bodies, downloads read ahead of
// their clients and closed when the client goes, and downloads of an image
// the board is writing made of whole tracks.
#include <atomic>
#include <csignal>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

#include "drive_service/drive_table.h"
#include "web/image_folder.h"
#include "web_fixture.h"

namespace dorvane::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class WebFiles : public WebFixture {
 protected:
  // name -> size, as the listing has them.
  std::map<std::string, qint64> Listing() {
    const HttpReply r = Call("GET", "/api/images");
    EXPECT_EQ(r.status, 200);
    std::map<std::string, qint64> out;
    for (const QJsonValue v : JsonOf(r).value("images").toArray())
      out[v.toObject().value("name").toString().toStdString()] = v.toObject().value("size").toInteger();
    return out;
  }
};

// What an upload cut off by a crash leaves is removed at start; nothing
// else is, not even what only looks like it, and not another server's
// upload in progress.
TEST_F(WebFiles, StartRemovesOnlyItsOwnUnfinishedUploads) {
  Image("a.dsk", Pattern(100, 1));
  Image(".dorvane-new-0123456789abcdef", Pattern(100, 2));  // ours
  Image(".dorvane-new-00000000deadbeef", {});              // ours, empty
  const std::vector<std::string> alike = {
      ".dorvane-new-0123456789ABCDEF", ".dorvane-new-0123", ".dorvane-new-0123456789abcdef0",
      ".dorvane-new-0123456789abcdeg", "dorvane-new-0123456789abcdef", ".dorvane-new-", ".hidden",
  };
  for (const std::string& name : alike) Image(name, Pattern(10, 3));
  fs::create_directory(images.path() / ".dorvane-new-fedcba9876543210");
  fs::create_symlink("a.dsk", images.path() / ".dorvane-new-1111111111111111");
  fs::create_symlink("gone", images.path() / ".dorvane-new-2222222222222222");
  // Another server's upload, still being written.
  const std::vector<std::string> before = FolderNames();
  Result<std::unique_ptr<web::NewImage>> writing =
      web::NewImage::Create(QString::fromStdString(images.path().string()));
  ASSERT_TRUE(writing.ok());
  std::string inProgress;
  for (const std::string& name : FolderNames())
    if (std::find(before.begin(), before.end(), name) == before.end()) inProgress = name;
  ASSERT_FALSE(inProgress.empty());

  StartWeb();
  std::map<std::string, std::string> found;
  for (const web::Leftover& left : web->leftovers())
    found[left.name.toStdString()] = left.removed.ok() ? "removed" : left.removed.error();
  EXPECT_EQ(found, (std::map<std::string, std::string>{
                       {".dorvane-new-0123456789abcdef", "removed"},
                       {".dorvane-new-00000000deadbeef", "removed"},
                       {inProgress, "an upload is still writing it"},
                   }));
  std::vector<std::string> kept = alike;
  kept.insert(kept.end(), {"a.dsk", ".dorvane-new-fedcba9876543210", ".dorvane-new-1111111111111111",
                           ".dorvane-new-2222222222222222", inProgress});
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(FolderNames(), kept);
  EXPECT_EQ(ReadAll((images.path() / "a.dsk").string()), Pattern(100, 1));
}

// A folder large enough that a scan takes a while, so that requests come
// while one is under way.
TEST_F(WebFiles, TheListingShowsTheServersChangesAtOnceAndOthersWithinASecond) {
  constexpr int kMany = 3000;
  for (int i = 0; i < kMany; ++i) Image("f" + std::to_string(i) + ".dsk", {});
  Image("a.dsk", Pattern(1000, 1));
  StartWeb();
  std::map<std::string, qint64> listed = Listing();
  EXPECT_EQ(listed.size(), kMany + 1u);
  EXPECT_EQ(listed["a.dsk"], 1000);

  // The server's own changes: in the very next listing.
  ASSERT_EQ(Upload("up.dsk", Text(Pattern(3000, 2))).status, 201);
  listed = Listing();
  EXPECT_EQ(listed.size(), kMany + 2u);
  EXPECT_EQ(listed["up.dsk"], 3000);
  ASSERT_EQ(PostJson("/api/blank", R"({"name":"blank.dsk","tracks":2,"trackLength":128})").status, 201);
  EXPECT_EQ(Listing().count("blank.dsk"), 1u);

  // Others': once the listing is a second old.
  Image("other.dsk", Pattern(77, 3));
  fs::remove(images.path() / "a.dsk");
  RunFor(std::chrono::milliseconds(web::FolderListing::kFreshMs + 100));
  listed = Listing();
  EXPECT_EQ(listed.size(), kMany + 3u);
  EXPECT_EQ(listed.count("a.dsk"), 0u);
  EXPECT_EQ(listed["other.dsk"], 77);

  // Many at once, while a scan of a change is under way, all get it.
  Image("more.dsk", Pattern(5, 4));
  RunFor(std::chrono::milliseconds(web::FolderListing::kFreshMs + 100));
  const auto replies = WhileRunning([this] {
    std::vector<std::future<HttpReply>> calls;
    for (int i = 0; i < 8; ++i)
      calls.push_back(std::async(std::launch::async, [this] {
        return Exchange(port, RequestBytes("GET", "/api/images"));
      }));
    std::vector<HttpReply> out;
    for (auto& c : calls) out.push_back(c.get());
    return out;
  });
  for (const HttpReply& r : replies) {
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(JsonOf(r).value("images").toArray().size(), kMany + 4);
  }
}

// The server changes the folder all the time (uploads one after another):
// each listing is still answered, by the first scan that began after the
// request came, and holds every image stored before it was asked for.
TEST_F(WebFiles, TheListingIsAnsweredWhileTheFolderKeepsChanging) {
  constexpr int kMany = 3000;
  for (int i = 0; i < kMany; ++i) Image("f" + std::to_string(i) + ".dsk", {});
  StartWeb();
  std::atomic<bool> stop{false};
  std::atomic<int> stored{0};
  const auto results = WhileRunning([&] {
    auto uploads = std::async(std::launch::async, [&] {
      for (int n = 0; !stop; ++n) {
        const HttpReply r = Exchange(
            port, RequestBytes("POST", "/api/images/up" + std::to_string(n) + ".dsk",
                               "Content-Type: application/octet-stream\r\n", Text(Pattern(64, 1))));
        if (r.status != 201) return false;
        ++stored;
      }
      return true;
    });
    std::vector<std::pair<int, HttpReply>> listings;
    while (stored < 3) std::this_thread::sleep_for(1ms);
    for (int i = 0; i < 4; ++i) {
      const int before = stored;
      listings.emplace_back(before, Exchange(port, RequestBytes("GET", "/api/images")));
    }
    stop = true;
    const bool uploaded = uploads.get();
    return std::pair(uploaded, listings);
  });
  EXPECT_TRUE(results.first);
  for (const auto& [before, r] : results.second) {
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_GE(JsonOf(r).value("images").toArray().size(), kMany + before);
  }
}

// With no room for writes to fall behind, the body waits for every chunk's
// write before it is read on, and the image still arrives whole.
TEST_F(WebFiles, AnUploadWaitsForItsWritesAndArrivesWhole) {
  web::WebOptions o;
  o.maxWriteBehind = 0;
  StartWeb(std::nullopt, o);
  const Bytes image = Pattern(3 * 1024 * 1024 + 5, 7);
  const HttpReply r = Upload("big.dsk", Text(image));
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(ReadAll((images.path() / "big.dsk").string()), image);
  // The connection goes on to its next request as before.
  const auto replies = WhileRunning([this] {
    Socket s(port);
    const std::string body = Text(Pattern(200000, 8));
    s.Send("POST /api/images/one.dsk HTTP/1.1\r\nHost: 127.0.0.1\r\n"
           "Content-Type: application/octet-stream\r\nContent-Length: 200000\r\n\r\n" + body +
           "GET /api/images HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    HttpReply upload = s.ReadReply();
    return std::pair(upload, s.ReadReply());
  });
  EXPECT_EQ(replies.first.status, 201);
  EXPECT_EQ(replies.second.status, 200);
  EXPECT_EQ(JsonOf(replies.second).value("images").toArray().size(), 2);
}

#ifdef RLIMIT_FSIZE
// A disk that fills up mid-upload, as a file-size limit in a child process
// makes it (the signal it would raise ignored, as the program does).
class WebDiskFull : public WebFiles {
 protected:
  // Runs in the child; 0 when all was as it must be.
  int UploadsThatDoNotFit() {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{2 * 1024 * 1024, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
    // With the writes close behind the body, and far.
    for (const qint64 behind : {qint64{0}, qint64{1024 * 1024}}) {
      web::WebOptions o;
      o.maxWriteBehind = behind;
      StartWeb(std::nullopt, o);
      const HttpReply full = Upload("full.dsk", std::string(3 * 1024 * 1024, 'f'));
      const bool refused =
          full.status == 507 && JsonOf(full).value("error").toString().startsWith("Cannot write the image");
      // The temporary file is removed on the server's pool.
      bool nothingLeft = false;
      for (int i = 0; i < 100 && !nothingLeft; ++i) {
        RunFor(20ms);
        nothingLeft = FolderNames().empty();
      }
      const bool stillServed = Upload("small.dsk", "small").status == 201;
      std::fprintf(stderr, "behind %lld: refused %d, nothing left %d, still served %d (%s)\n",
                   static_cast<long long>(behind), refused, nothingLeft, stillServed, full.body.c_str());
      if (!refused || !nothingLeft || !stillServed) return 1;
      fs::remove(images.path() / "small.dsk");
      web.reset();
    }
    return 0;
  }
};

TEST_F(WebDiskFull, AnUploadThatDoesNotFitIsRefusedAndLeavesNothing) {
  // The child runs this test afresh rather than a copy of this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(UploadsThatDoNotFit()), ::testing::ExitedWithCode(0), "");
}
#endif

#ifdef __linux__
// How many of this process's descriptors are open on the file.
int OpenDescriptors(const fs::path& file) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code linkError;
    if (fs::read_symlink(e.path(), linkError) == file) ++n;
  }
  return n;
}

TEST_F(WebFiles, AClientThatGoesAwayMidDownloadLeavesTheFileClosed) {
  const Bytes big = Pattern(16 * 1024 * 1024, 9);
  const fs::path path = fs::canonical(Image("big.dsk", big));
  StartWeb();
  const std::size_t got = WhileRunning([this] {
    Socket s(port);
    s.Send(RequestBytes("GET", "/api/images/big.dsk"));
    std::string in;
    while (in.size() < 300000) {
      const std::string more = s.ReceiveSome(2s);
      if (more.empty()) break;
      in += more;
    }
    return in.size();
  });
  EXPECT_GE(got, 300000u);
  // Its reads stop and the file is closed.
  bool closed = false;
  for (int i = 0; i < 250 && !closed; ++i) {
    RunFor(20ms);
    closed = OpenDescriptors(path) == 0;
  }
  EXPECT_TRUE(closed);
  // And others are served the whole of it meanwhile.
  EXPECT_EQ(Call("GET", "/api/images/big.dsk").body, Text(big));
}
#endif

// One slow client's download of the image while a drive table on another
// thread writes its tracks across every 64 KiB boundary, each time with a
// fill byte of its own: each track must come out all one byte.
TEST_F(WebFiles, DownloadsOfAnImageBeingWrittenHaveWholeTracks) {
  constexpr int kLength = 3000, kTracks = 700;  // 2.1 MB; 3000 does not divide 65536
  const std::string path = Image("live.dsk", Bytes(static_cast<std::size_t>(kLength) * kTracks, 0));
  StartWeb();
  ASSERT_EQ(PostJson("/api/drives/1/load", R"({"image":"live.dsk"})").status, 200);
  std::vector<int> straddling;
  for (int t = 0; t < kTracks; ++t)
    if ((t * kLength) / 65536 != ((t + 1) * kLength - 1) / 65536) straddling.push_back(t);

  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  auto writer = std::async(std::launch::async, [&] {
    DriveTable table;
    if (!table.LoadImage(0, path).ok()) return false;
    for (unsigned v = 0; !stop; ++v) {
      const int t = straddling[v % straddling.size()];
      table.SeekTrack(0, t, kLength);
      const Bytes track(static_cast<std::size_t>(kLength), static_cast<std::uint8_t>(1 + v % 255));
      if (const Result<std::size_t> put = table.WriteTrack(0, track); !put.ok() || *put != track.size())
        return false;
      ++writes;
    }
    return true;
  });
  // Each download is then sure to hold written tracks, on a busy machine too.
  ASSERT_TRUE(RunUntil([&] { return writes > 0; }));
  const auto downloads = WhileRunning([this] {
    std::vector<std::string> out;
    for (int i = 0; i < 3; ++i) {
      Socket s(port);
      s.Send(RequestBytes("GET", "/api/images/live.dsk"));
      std::string in;
      for (;;) {
        const std::string more = s.ReceiveSome(2s);
        if (more.empty()) break;
        in += more;
        std::this_thread::sleep_for(200us);
      }
      out.push_back(in);
    }
    return out;
  });
  stop = true;
  EXPECT_TRUE(WhileRunning([&] { return writer.get(); }));
  EXPECT_GT(writes.load(), 0);

  for (const std::string& reply : downloads) {
    const std::size_t head = reply.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos);
    const std::string body = reply.substr(head + 4);
    ASSERT_EQ(body.size(), static_cast<std::size_t>(kLength) * kTracks);
    int torn = 0, written = 0;
    for (int t = 0; t < kTracks; ++t) {
      const std::string_view track(body.data() + static_cast<std::size_t>(t) * kLength, kLength);
      if (track.find_first_not_of(track[0]) != std::string_view::npos) ++torn;
      if (track[0] != 0) ++written;
    }
    EXPECT_EQ(torn, 0) << "of " << straddling.size() << " tracks written";
    EXPECT_GT(written, 0);
  }
}

}  // namespace
}  // namespace dorvane::testing
