// A fixed load on dorvane-serve's web page, for line_bench: clients on
// threads of the benchmark, each a plain blocking socket to 127.0.0.1 that
// repeats its request until the load is stopped. Every answer is checked; a
// request cut short by the stop counts for nothing.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace dorvane::bench {

enum class WebKind { kList, kDownload, kUpload, kLiveView };
inline constexpr std::array<WebKind, 4> kWebKinds = {WebKind::kList, WebKind::kDownload,
                                                     WebKind::kUpload, WebKind::kLiveView};
[[nodiscard]] const char* WebKindName(WebKind kind);

struct WebLoadSetup {
  std::uint16_t port = 0;
  std::string folder;      // the images folder the server lists
  std::size_t listed = 0;  // images a listing must show at least
  // One downloader each: the name and the bytes it must get.
  struct Download {
    std::string name;
    std::span<const std::uint8_t> bytes;
  };
  std::vector<Download> downloads;
  int listers = 8;
  int uploaders = 2;
  std::size_t uploadBytes = 4 * 1024 * 1024;
  std::string uploadTag;  // in the uploads' names, which must differ from any earlier load's
  int liveViews = 16;
  // The loops end here at the latest, stopped or not.
  std::chrono::steady_clock::time_point until;
};

struct WebCounts {
  std::uint64_t done = 0;    // requests answered in full as expected; live views: events
  std::uint64_t failed = 0;  // answers missing, cut or wrong
  std::uint64_t bytes = 0;   // sent and received, as they went
};
using WebTally = std::array<WebCounts, kWebKinds.size()>;

// The difference of two readings of the counts.
[[nodiscard]] WebTally Since(const WebTally& before, const WebTally& after);
void AddTo(WebTally& total, const WebTally& more);

class WebLoad {
 public:
  // Starts every client.
  explicit WebLoad(WebLoadSetup setup);
  // Stops and waits for them.
  ~WebLoad();
  WebLoad(const WebLoad&) = delete;
  WebLoad& operator=(const WebLoad&) = delete;

  // True once every client has sent its first request, within the time.
  bool AwaitUnderWay(std::chrono::milliseconds within) const;
  [[nodiscard]] WebTally Counts() const;
  [[nodiscard]] std::string firstFailure() const;
  void Stop();

  // The client's state, as its thread and the reader share it.
  struct Client;

 private:
  void Run(Client& client);

  WebLoadSetup setup_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> uploadSeq_{0};
  std::vector<std::uint8_t> uploadBody_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::vector<std::thread> threads_;
  mutable std::mutex failureLock_;
  std::string firstFailure_;
};

// Removes the uploaded images that are left in the folder.
void RemoveUploads(const std::string& folder);

// True when GET /api/state on the port is answered 200 within the time.
[[nodiscard]] bool WebAnswers(std::uint16_t port, std::chrono::milliseconds within);

// The server's end of the connections on its port that it has not yet
// closed (from /proc/net/tcp): a server that has closed them all holds none
// of an earlier load's.
[[nodiscard]] int ConnectionsOn(std::uint16_t port);

// A loopback port that nothing listens on now.
[[nodiscard]] std::uint16_t FreeLoopbackPort();

}  // namespace dorvane::bench
