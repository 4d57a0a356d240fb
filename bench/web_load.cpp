/*
 * Puts HTTP/1.1 load on a server on the loopback address and counts what comes of it. The WebLoad
 * constructor starts one thread per client, and each runs its own loop over one reused Connection:
 * a request goes out, the answer's head and body are read and checked, and the result goes into
 * that client's atomic counters. Counts sums these while the threads run, and Since turns two such
 * sums into the work done in between. One stop flag ends all the threads, looked at between short
 * socket waits, so Stop can join them without waiting for slow answers. Free functions help around
 * a load: finding a port, waiting for the server to answer, counting its connections and deleting
 * left-over uploads.
 */
#include "web_load.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string_view>

namespace dorvane::bench {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// No answer may take longer; the server's own bounds are shorter.
constexpr auto kRequestBound = std::chrono::seconds(30);
// How often a blocked call looks at the stop.
constexpr timeval kStopCheck{0, 100'000};

// kStopped is kept apart from kFailed so that a request cut short by the stop is not counted as a
// failure of the server.
enum class Step { kOk, kFailed, kStopped };

// Both names the uploads and picks what RemoveUploads deletes, so the image folder must hold no
// other files whose names start with it.
constexpr std::string_view kUploadPrefix = "upload-";

// One socket at a time, reopened as needed. The stop flag and the byte counter belong to the
// caller and must outlive it.
class Connection {
 public:
  // moved counts the bytes sent and received, as they go.
  Connection(std::uint16_t port, const std::atomic<bool>& stop, std::atomic<std::uint64_t>* moved = nullptr)
      : port_(port), stop_(stop), moved_(moved) {}
  ~Connection() { Close(); }
  // The descriptor has one owner; a copy would close it a second time.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  [[nodiscard]] bool open() const { return fd_ >= 0; }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // Bytes left from the old stream would otherwise be read as the start of the next answer.
    pending.clear();
  }

  // On failure the socket is closed again, so open() stays false and the next Exchange tries
  // afresh.
  Step Open(std::string& why) {
    Close();
    // Connected without blocking, so that a server slow to accept is waited
    // for with an eye on the stop; blocking, with time-outs, after.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return Failed(why, "socket");
    // Without TCP_NODELAY a short write, such as the tail of a request, could be held back until
    // earlier data is acknowledged.
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Step s = Step::kOk;
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      s = errno == EINPROGRESS ? AwaitConnected(why) : Failed(why, "connect");
      if (s != Step::kOk) {
        Close();
        return s;
      }
    }
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &kStopCheck, sizeof kStopCheck);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &kStopCheck, sizeof kStopCheck);
    return Step::kOk;
  }

  // Sends everything or reports why not. A send may take only part of the bytes, so the rest is
  // kept and tried again. A time-out shows as EAGAIN and leads back to the checks of stop and
  // deadline.
  Step Send(std::string_view bytes, Clock::time_point deadline, std::string& why) {
    while (!bytes.empty()) {
      if (stop_) return Step::kStopped;
      if (Clock::now() > deadline) return Fail(why, "the server took no more of the request");
      // MSG_NOSIGNAL makes a connection closed by the server an EPIPE error here instead of a
      // SIGPIPE that would end the whole process.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        if (moved_) *moved_ += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      return Failed(why, "send");
    }
    return Step::kOk;
  }

  // Appends what comes next to pending.
  Step Fill(Clock::time_point deadline, std::string& why) {
    // One successful recv is enough to return, however few bytes it brought; callers loop until
    // they have what they need.
    std::array<char, 64 * 1024> buf;
    for (;;) {
      if (stop_) return Step::kStopped;
      if (Clock::now() > deadline) return Fail(why, "no answer in time");
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n > 0) {
        pending.append(buf.data(), static_cast<std::size_t>(n));
        if (moved_) *moved_ += static_cast<std::uint64_t>(n);
        return Step::kOk;
      }
      if (n == 0) return Fail(why, "the server closed the connection");
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return Failed(why, "recv");
    }
  }

  // Read and not yet taken.
  std::string pending;

 private:
  Step AwaitConnected(std::string& why) {
    const auto deadline = Clock::now() + kRequestBound;
    for (;;) {
      if (stop_) return Step::kStopped;
      if (Clock::now() > deadline) return Fail(why, "connect: no connection in time");
      // Waits 100 ms at a time (100'000 us / 1000), so the stop is seen soon even if the
      // connection never completes.
      pollfd p{fd_, POLLOUT, 0};
      const int n = ::poll(&p, 1, static_cast<int>(kStopCheck.tv_usec / 1000));
      if (n < 0 && errno != EINTR) return Failed(why, "poll");
      if (n <= 0) continue;
      // A writable socket only means that the attempt has ended; SO_ERROR tells how. Its value is
      // put into errno because Failed builds its text from there.
      int error = 0;
      socklen_t size = sizeof error;
      ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size);
      if (error == 0) return Step::kOk;
      errno = error;
      return Failed(why, "connect");
    }
  }

  static Step Fail(std::string& why, const char* what) {
    why = what;
    return Step::kFailed;
  }
  // Reads errno, so it must be called before anything else can change it.
  static Step Failed(std::string& why, const char* call) {
    why = std::string(call) + ": " + std::strerror(errno);
    return Step::kFailed;
  }

  std::uint16_t port_;
  const std::atomic<bool>& stop_;
  std::atomic<std::uint64_t>* moved_;
  int fd_ = -1;
};

// length stays empty when the header is absent, which differs from a length of 0. type is in lower
// case.
struct Head {
  int status = 0;
  std::optional<std::uint64_t> length;
  bool close = false;
  std::string type;
};

// The lambda takes unsigned char because tolower is undefined for negative values, which a plain
// char may hold.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Reads until the blank line that ends the head. Whatever came after it in the same recv stays in
// pending, where ReadBody or the event loop picks it up.
Step ReadHead(Connection& c, Head& head, Clock::time_point deadline, std::string& why) {
  std::size_t end = 0;
  while ((end = c.pending.find("\r\n\r\n")) == std::string::npos) {
    if (c.pending.size() > 64 * 1024) {
      why = "an answer head over 64 KiB";
      return Step::kFailed;
    }
    if (const Step s = c.Fill(deadline, why); s != Step::kOk) return s;
  }
  const std::string text = c.pending.substr(0, end);
  c.pending.erase(0, end + 4);
  head = Head{};
  std::size_t at = 0;
  // The last line has no line end of its own, so eol becomes the text's size and at passes it: for
  // "HTTP/1.1 200 OK", 15 characters, at becomes 17 and the loop ends.
  for (bool first = true; at <= text.size(); first = false) {
    std::size_t eol = text.find("\r\n", at);
    if (eol == std::string::npos) eol = text.size();
    const std::string_view line(text.data() + at, eol - at);
    at = eol + 2;
    if (first) {
      // "HTTP/1.1 " takes 9 characters and the status the next 3, hence at least 12.
      if (!line.starts_with("HTTP/1.1 ") || line.size() < 12) {
        why = "not an HTTP/1.1 answer";
        return Step::kFailed;
      }
      head.status = std::atoi(std::string(line.substr(9, 3)).c_str());
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = Lower(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (name == "content-length") head.length = std::strtoull(std::string(value).c_str(), nullptr, 10);
    if (name == "connection") head.close = Lower(value).find("close") != std::string::npos;
    if (name == "content-type") head.type = Lower(value);
  }
  return Step::kOk;
}

// Hands the body to take as it comes; take says whether it is as expected.
Step ReadBody(Connection& c, std::uint64_t length, const std::function<bool(std::string_view)>& take,
              Clock::time_point deadline, std::string& why) {
  // Takes no more than length bytes: with 100 to go and 150 pending, 100 are handed over and 50
  // stay for the next answer. An empty body never calls take.
  while (length > 0) {
    if (c.pending.empty())
      if (const Step s = c.Fill(deadline, why); s != Step::kOk) return s;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, c.pending.size()));
    if (!take(std::string_view(c.pending.data(), n))) {
      why = "wrong bytes in the answer";
      return Step::kFailed;
    }
    c.pending.erase(0, n);
    length -= n;
  }
  return Step::kOk;
}

// Each line in extra must bring its own line end; the last one added here makes the blank line
// that closes the head.
std::string RequestHead(std::string_view method, const std::string& path, std::uint16_t port,
                        const std::string& extra = {}) {
  // On loopback without a token, the server answers only a loopback Host.
  return std::string(method) + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\n" + extra + "\r\n";
}

// A request and the whole of its answer, whose body goes to take as it
// comes; any status but `expected` fails.
Step Exchange(Connection& c, const std::string& head, std::string_view requestBody, int expected,
              const std::function<bool(std::string_view)>& take, std::string& why,
              std::atomic<bool>* underWay = nullptr) {
  // One deadline covers sending and reading together, and it starts before the connection is
  // opened.
  const auto deadline = Clock::now() + kRequestBound;
  if (!c.open())
    if (const Step s = c.Open(why); s != Step::kOk) return s;
  Step s = c.Send(head, deadline, why);
  // Set before the body goes out, so a large upload counts as under way while it is still being
  // sent.
  if (s == Step::kOk && underWay) *underWay = true;
  if (s == Step::kOk && !requestBody.empty()) s = c.Send(requestBody, deadline, why);
  Head answer;
  if (s == Step::kOk) s = ReadHead(c, answer, deadline, why);
  if (s == Step::kOk && answer.status != expected) {
    why = "status " + std::to_string(answer.status) + " (expected " + std::to_string(expected) + ")";
    s = Step::kFailed;
  }
  if (s == Step::kOk && !answer.length) {
    why = "an answer without a Content-Length";
    s = Step::kFailed;
  }
  if (s == Step::kOk) s = ReadBody(c, *answer.length, take, deadline, why);
  // After a failure part of the answer may still be unread, and the next request would take it for
  // its own head. A clean exchange keeps the connection for reuse.
  if (s != Step::kOk || answer.close) c.Close();
  return s;
}

// Matches do not overlap: four line feeds hold two "\n\n", not three. what must not be empty.
std::size_t Occurrences(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

}  // namespace

const char* WebKindName(WebKind kind) {
  switch (kind) {
    case WebKind::kList: return "GET /api/images";
    case WebKind::kDownload: return "GET /api/images/<8 MiB>";
    case WebKind::kUpload: return "POST /api/images/<4 MiB>";
    case WebKind::kLiveView: return "GET /api/events (events)";
  }
  return "?";
}

// The counters only grow, so before must be the earlier of the two tallies or the unsigned
// differences wrap.
WebTally Since(const WebTally& before, const WebTally& after) {
  WebTally d;
  for (std::size_t i = 0; i < d.size(); ++i) {
    d[i].done = after[i].done - before[i].done;
    d[i].failed = after[i].failed - before[i].failed;
    d[i].bytes = after[i].bytes - before[i].bytes;
  }
  return d;
}

void AddTo(WebTally& total, const WebTally& more) {
  for (std::size_t i = 0; i < total.size(); ++i) {
    total[i].done += more[i].done;
    total[i].failed += more[i].failed;
    total[i].bytes += more[i].bytes;
  }
}

// One per thread. kind and index are set before the thread starts and then left alone; the rest is
// atomic because Counts and AwaitUnderWay read it from other threads.
struct WebLoad::Client {
  WebKind kind = WebKind::kList;
  int index = 0;
  std::atomic<bool> underWay{false};  // a request sent, or being sent
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> failed{0};
  std::atomic<std::uint64_t> bytes{0};
};

// uploadBody_ is sized from setup_, as the parameter has been moved from by then; setup_ must
// therefore be declared first. Old uploads are removed before any thread starts, or the sweep
// could delete new ones.
WebLoad::WebLoad(WebLoadSetup setup) : setup_(std::move(setup)), uploadBody_(setup_.uploadBytes) {
  // Uploads that an earlier load stopped while they were being stored.
  RemoveUploads(setup_.folder);
  // The i / 4093 term shifts the pattern by one every 4093 bytes, where i * 13 alone would repeat
  // every 256. Byte 20 is 260 & 0xFF = 4; byte 4093 is 218 rather than 217.
  for (std::size_t i = 0; i < uploadBody_.size(); ++i)
    uploadBody_[i] = static_cast<std::uint8_t>((i * 13 + i / 4093) & 0xFF);
  // index starts at 0 again for each kind, so that a download client can use it to pick its image.
  // The threads start after the last client is added, so clients_ no longer changes under them.
  const auto add = [this](WebKind kind, int count) {
    for (int i = 0; i < count; ++i) {
      auto client = std::make_unique<Client>();
      client->kind = kind;
      client->index = i;
      clients_.push_back(std::move(client));
    }
  };
  add(WebKind::kList, setup_.listers);
  add(WebKind::kDownload, static_cast<int>(setup_.downloads.size()));
  add(WebKind::kUpload, setup_.uploaders);
  add(WebKind::kLiveView, setup_.liveViews);
  for (auto& client : clients_) threads_.emplace_back([this, c = client.get()] { Run(*c); });
}

// Joins the threads before the members they use go away; destroying a joinable std::thread would
// end the process.
WebLoad::~WebLoad() { Stop(); }

// The sweep comes after the joins, when no client can start another upload. A second call finds
// nothing to join, so calling it before destruction is fine.
void WebLoad::Stop() {
  stop_ = true;
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
  RemoveUploads(setup_.folder);
}

// underWay is never reset, so this asks whether each client has once got a request out, not
// whether it is busy now. With no clients it is true at once.
bool WebLoad::AwaitUnderWay(milliseconds within) const {
  const auto end = Clock::now() + within;
  for (;;) {
    if (std::all_of(clients_.begin(), clients_.end(), [](const auto& c) { return c->underWay.load(); }))
      return true;
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

// Read while the clients go on, so the figures need not all belong to the same instant. bytes
// covers both directions, heads included.
WebTally WebLoad::Counts() const {
  WebTally t;
  for (const auto& c : clients_) {
    WebCounts& k = t[static_cast<std::size_t>(c->kind)];
    k.done += c->done;
    k.failed += c->failed;
    k.bytes += c->bytes;
  }
  return t;
}

std::string WebLoad::firstFailure() const {
  std::lock_guard lock(failureLock_);
  return firstFailure_;
}

// A client's thread: one round after another until the stop or setup_.until. Each case leaves its
// outcome in s and why, and the counting is done once, after the switch.
void WebLoad::Run(Client& client) {
  Connection c(setup_.port, stop_, &client.bytes);
  const auto ending = [this] { return stop_ || Clock::now() > setup_.until; };
  std::string listing;
  while (!ending()) {
    std::string why;
    Step s = Step::kOk;
    switch (client.kind) {
      case WebKind::kList: {
        listing.clear();
        s = Exchange(c, RequestHead("GET", "/api/images", setup_.port), {}, 200,
                     [&](std::string_view part) {
                       listing.append(part);
                       return true;
                     },
                     why, &client.underWay);
        // More names than setup_.listed are accepted, since uploads from other clients may be in
        // the folder at that moment.
        if (s == Step::kOk && Occurrences(listing, "\"name\":") < setup_.listed) {
          why = "a listing of " + std::to_string(Occurrences(listing, "\"name\":")) + " images, not " +
                std::to_string(setup_.listed);
          s = Step::kFailed;
        }
        break;
      }
      case WebKind::kDownload: {
        const auto& want = setup_.downloads[static_cast<std::size_t>(client.index)];
        std::size_t at = 0;
        s = Exchange(c, RequestHead("GET", "/api/images/" + want.name, setup_.port), {}, 200,
                     [&](std::string_view part) {
                       // The size is checked first, so memcmp never reads past the wanted image.
                       // An answer that is too long fails here, one that is too short after the
                       // exchange.
                       const bool same = at + part.size() <= want.bytes.size() &&
                                         std::memcmp(part.data(), want.bytes.data() + at, part.size()) == 0;
                       at += part.size();
                       return same;
                     },
                     why, &client.underWay);
        if (s == Step::kOk && at != want.bytes.size()) {
          why = std::to_string(at) + " bytes, not " + std::to_string(want.bytes.size());
          s = Step::kFailed;
        }
        break;
      }
      case WebKind::kUpload: {
        // A new name every time; the image is deleted once stored, so the
        // folder keeps its size.
        const std::string name = std::string(kUploadPrefix) + setup_.uploadTag + "-" + std::to_string(client.index) +
                                 "-" + std::to_string(uploadSeq_++) + ".img";
        const std::string head =
            RequestHead("POST", "/api/images/" + name, setup_.port,
                        "Content-Type: application/octet-stream\r\nContent-Length: " +
                            std::to_string(uploadBody_.size()) + "\r\n");
        // The file is unlinked whatever the outcome, because a failed exchange may still have
        // stored it. One that appears later is left to the sweep in Stop.
        s = Exchange(c, head,
                     std::string_view(reinterpret_cast<const char*>(uploadBody_.data()), uploadBody_.size()),
                     201, [](std::string_view) { return true; }, why, &client.underWay);
        ::unlink((setup_.folder + "/" + name).c_str());
        break;
      }
      case WebKind::kLiveView: {
        // One stream for as long as the load runs: each event counts.
        const auto deadline = setup_.until;
        if (!c.open()) s = c.Open(why);
        if (s == Step::kOk) s = c.Send(RequestHead("GET", "/api/events", setup_.port), deadline, why);
        if (s == Step::kOk) client.underWay = true;
        Head head;
        if (s == Step::kOk) s = ReadHead(c, head, deadline, why);
        if (s == Step::kOk && (head.status != 200 || !head.type.starts_with("text/event-stream"))) {
          why = "status " + std::to_string(head.status) + ", " + head.type;
          s = Step::kFailed;
        }
        // The loop ends only when s is no longer kOk, so the stream itself adds nothing to done
        // below. Counting comes before Fill because ReadHead may already have read some events.
        while (s == Step::kOk) {
          if (const std::size_t events = Occurrences(c.pending, "\n\n"); events > 0) {
            client.done += events;
            // Keeps an unfinished event for the next round: "a\n\nb\n\nc" counts 2 and leaves "c".
            c.pending.erase(0, c.pending.rfind("\n\n") + 2);
          }
          s = c.Fill(deadline, why);
        }
        c.Close();
        break;
      }
    }
    if (s == Step::kStopped) return;
    if (s == Step::kOk) {
      ++client.done;
      continue;
    }
    // The live view ends by running into its deadline, which Fill reports as a failure; at the end
    // of the load that is expected and not counted.
    if (ending()) return;
    ++client.failed;
    {
      std::lock_guard lock(failureLock_);
      if (firstFailure_.empty()) firstFailure_ = std::string(WebKindName(client.kind)) + ": " + why;
    }
    // A server that refuses does not make the client spin.
    std::this_thread::sleep_for(milliseconds(100));
  }
}

// With the error code overload, a folder that cannot be opened gives an empty range, so nothing is
// deleted and nothing is thrown.
void RemoveUploads(const std::string& folder) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
    if (entry.path().filename().string().starts_with(kUploadPrefix)) std::filesystem::remove(entry.path(), ec);
}

// Each try uses a new connection and a flag that is never set. The time is checked between tries,
// so one slow try can run past within; a within of zero makes no try.
bool WebAnswers(std::uint16_t port, milliseconds within) {
  const std::atomic<bool> never{false};
  const auto end = Clock::now() + within;
  while (Clock::now() < end) {
    Connection c(port, never);
    std::string why;
    if (Exchange(c, RequestHead("GET", "/api/state", port), {}, 200, [](std::string_view) { return true; },
                 why) == Step::kOk)
      return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return false;
}

// Counts table rows whose local port matches. A connection within this machine has a row for each
// end, and the client's end has the port as its remote address, so it is counted once.
int ConnectionsOn(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  // The table writes ports as four upper-case hex digits: 8080 becomes ":1F90". The colon keeps
  // the match to the whole port.
  char local[8];
  std::snprintf(local, sizeof local, ":%04X", static_cast<unsigned>(port));
  int n = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, localAddress, remoteAddress, state;
    fields >> slot >> localAddress >> remoteAddress >> state;
    // 0A: listening, the server's own socket.
    if (localAddress.ends_with(local) && state != "0A") ++n;
  }
  return n;
}

// sin_port is left at 0, which makes bind choose a free port; getsockname then tells which.
// Returns 0 on failure.
std::uint16_t FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) == 0)
    port = ntohs(at.sin_port);
  ::close(fd);
  return port;
}

}  // namespace dorvane::bench
