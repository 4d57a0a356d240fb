// libFuzzer target: arbitrary bytes on the line at arbitrary times
// (fuzz_script.h), served from real image files through the real drive table.
// Beyond what the sanitizers catch, every call into the server is checked
// against a model of what it must do with those bytes at that time, and the
// files against a model of the images: nothing lost, nothing written that the
// board did not send, every answer one the board can take, every deadline the
// server names the one the rules give, and nothing allocated while serving.
//
// The four image files live on a tmpfs (/dev/shm, or the folder in
// DORVANE_FUZZ_DIR), made once per process and put back to each input's
// starting contents by rewriting only what the last input changed.
#include <fcntl.h>
#include <sanitizer/allocator_interface.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drive_service/command_server.h"
#include "temp_dir.h"
#include "fuzz_script.h"

namespace dorvane::fuzz {
namespace {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::nanoseconds;

// Far from the clock's zero, so that no time in a script comes near it.
constexpr Clock::time_point kStart{std::chrono::hours(1)};

[[noreturn]] void Violation(std::string_view invariant, const std::string& detail) {
  std::fprintf(stderr, "\n*** dorvane invariant violated: %.*s\n*** %s\n",
               static_cast<int>(invariant.size()), invariant.data(), detail.c_str());
  std::abort();
}

std::string HexOf(std::span<const std::uint8_t> bytes, std::size_t max = 24) {
  std::string out;
  char buf[4];
  for (std::size_t i = 0; i < bytes.size() && i < max; ++i) {
    std::snprintf(buf, sizeof buf, "%02X ", bytes[i]);
    out += buf;
  }
  if (bytes.size() > max) out += "... (" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

std::string Us(Clock::time_point t) {
  return std::to_string(std::chrono::duration_cast<nanoseconds>(t - kStart).count()) + " ns";
}

// Computed here rather than through the code under test.
unsigned SumOf(std::span<const std::uint8_t> bytes) {
  unsigned sum = 0;
  for (const std::uint8_t b : bytes) sum += b;
  return sum;
}
unsigned Word(std::span<const std::uint8_t> bytes, std::size_t at) {
  return bytes[at] | (static_cast<unsigned>(bytes[at + 1]) << 8);
}
std::array<std::uint8_t, kBlockSize> Sealed(std::string_view letters, unsigned p1, unsigned p2) {
  std::array<std::uint8_t, kBlockSize> b{};
  std::copy_n(letters.begin(), 4, b.begin());
  b[4] = static_cast<std::uint8_t>(p1 & 0xFF);
  b[5] = static_cast<std::uint8_t>((p1 >> 8) & 0xFF);
  b[6] = static_cast<std::uint8_t>(p2 & 0xFF);
  b[7] = static_cast<std::uint8_t>((p2 >> 8) & 0xFF);
  const unsigned sum = SumOf(std::span(b).first(8));
  b[8] = static_cast<std::uint8_t>(sum & 0xFF);
  b[9] = static_cast<std::uint8_t>(sum >> 8);
  return b;
}

// DORVANE_FUZZ_TRACE set: every call and what it sent, to read a finding by.
const bool kTrace = std::getenv("DORVANE_FUZZ_TRACE") != nullptr;

// --- Allocations made by this thread while the server is at work. The drive
// table's sync worker runs on a thread of its own and is not counted.
thread_local bool countingAllocations = false;
thread_local long long allocationsCounted = 0;
void OnMalloc(const volatile void*, std::size_t) {
  if (countingAllocations) ++allocationsCounted;
}
void OnFree(const volatile void*) {}

class CountAllocations {
 public:
  CountAllocations() {
    allocationsCounted = 0;
    countingAllocations = true;
  }
  ~CountAllocations() { countingAllocations = false; }
};

// --- The image files, made once per process.
class ImageFiles {
 public:
  static constexpr std::size_t kFiles = 4;

  ImageFiles() {
    std::string base;
    if (const char* dir = std::getenv("DORVANE_FUZZ_DIR"); dir && *dir) {
      base = dir;
    } else if (::access("/dev/shm", W_OK) == 0) {
      base = "/dev/shm";
    } else {
      base = std::filesystem::temp_directory_path().string();
    }
    folder_ = std::make_unique<testing::TempDir>(base);
    if (!folder_->ok()) Violation("set-up", "cannot make a folder in " + base);
    for (std::size_t f = 0; f < kFiles; ++f) {
      files_[f].path = (folder_->path() / ("image" + std::to_string(f) + ".dsk")).string();
      files_[f].fd = ::open(files_[f].path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (files_[f].fd < 0) Violation("set-up", "cannot make " + files_[f].path);
    }
  }
  ~ImageFiles() {
    for (auto& file : files_) ::close(file.fd);
  }

  [[nodiscard]] const std::string& Path(std::size_t f) const { return files_[f].path; }

  // What file f must hold: the model of the input being run. Between inputs
  // it is what the file was last checked to hold.
  [[nodiscard]] Bytes& Model(std::size_t f) { return files_[f].model; }

  // Makes file f, and its model, hold exactly `contents`, writing only the
  // runs that differ from what the last input left: nothing when it started
  // from the same contents and wrote nothing.
  void Reset(std::size_t f, const Bytes& contents) {
    File& file = files_[f];
    if (file.from == &contents && !file.changed) return;
    file.from = &contents;
    file.changed = false;
    constexpr std::size_t kRun = 4096;
    for (std::size_t at = 0; at < contents.size(); at += kRun) {
      const std::size_t n = std::min(kRun, contents.size() - at);
      const bool same = at + n <= file.model.size() &&
                        std::memcmp(file.model.data() + at, contents.data() + at, n) == 0;
      if (!same && ::pwrite(file.fd, contents.data() + at, n, static_cast<off_t>(at)) !=
                       static_cast<ssize_t>(n))
        Violation("set-up", "cannot write " + file.path);
    }
    if (file.model.size() != contents.size() &&
        ::ftruncate(file.fd, static_cast<off_t>(contents.size())) != 0)
      Violation("set-up", "cannot size " + file.path);
    // Keeps its storage: no allocation once it has been as large.
    file.model.assign(contents.begin(), contents.end());
  }

  // A write to file f is expected.
  void MarkChanged(std::size_t f) { files_[f].changed = true; }

  [[nodiscard]] std::size_t Size(std::size_t f) const {
    struct stat st{};
    if (::fstat(files_[f].fd, &st) != 0) Violation("set-up", "cannot stat " + files_[f].path);
    return static_cast<std::size_t>(st.st_size);
  }

  // The whole file, in a buffer kept from call to call.
  std::span<const std::uint8_t> Read(std::size_t f) { return Read(f, 0, Size(f)); }

  // Up to length bytes at offset: fewer at the end of the file.
  std::span<const std::uint8_t> Read(std::size_t f, std::size_t offset, std::size_t length) {
    if (readBuffer_.size() < length) readBuffer_.resize(length);
    std::size_t got = 0;
    while (got < length) {
      const ssize_t n = ::pread(files_[f].fd, readBuffer_.data() + got, length - got,
                                static_cast<off_t>(offset + got));
      if (n < 0) Violation("set-up", "cannot read " + files_[f].path);
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    return std::span(readBuffer_).first(got);
  }

 private:
  struct File {
    std::string path;
    int fd = -1;
    Bytes model;
    const Bytes* from = nullptr;  // the contents it was last reset to
    bool changed = true;          // written since
  };
  std::unique_ptr<testing::TempDir> folder_;  // removed after the files close
  std::array<File, kFiles> files_;
  Bytes readBuffer_;
};

ImageFiles& Files() {
  static ImageFiles files;
  return files;
}

// One table for the whole process: the real one, emptied between inputs, so
// that whatever it sets up once (its sync worker) is not counted against a
// block served.
DriveTable& Drives() {
  static DriveTable drives;
  return drives;
}

// The starting contents of file f at one of the set-up sizes, made once:
// byte loops in the harness would cost more than the server itself.
const Bytes& Original(std::size_t f, std::size_t size) {
  static const auto originals = [] {
    std::array<std::array<Bytes, kImageSizes.size()>, ImageFiles::kFiles> all;
    for (std::size_t file = 0; file < all.size(); ++file)
      for (std::size_t s = 0; s < kImageSizes.size(); ++s) {
        Bytes& b = all[file][s];
        b.resize(kImageSizes[s]);
        // Bytes whose value tells their offset and file, so a misplaced track shows.
        for (std::size_t i = 0; i < b.size(); ++i)
          b[i] = static_cast<std::uint8_t>((i * 7 + i / 251 + 37 * file + 1) & 0xFF);
      }
    return all;
  }();
  const auto s = static_cast<std::size_t>(std::find(kImageSizes.begin(), kImageSizes.end(), size) -
                                          kImageSizes.begin());
  return originals[f][s];
}

// --- What the server did in one call, kept in fixed storage: allocating per
// call would be counted against the server, and would cost more than it.
struct Indication {
  int drive, headLoad, track;
  bool operator==(const Indication&) const = default;
};

class Recorder : public LineOutput, public ServerEvents {
 public:
  struct Sent {
    std::size_t at, size;
  };

  void Send(std::span<const std::uint8_t> bytes) override {
    if (bytes.size() > arena_.size() - used_ || sends_.count == sends_.items.size())
      Violation("one call sends at most a frame for each ten bytes it is given",
                std::to_string(used_ + bytes.size()) + " bytes in " +
                    std::to_string(sends_.count + 1) + " sends");
    std::copy(bytes.begin(), bytes.end(), arena_.begin() + static_cast<std::ptrdiff_t>(used_));
    sends_.Add({used_, bytes.size()});
    used_ += bytes.size();
  }
  void UpdateIndicators(int drive, int headLoad, int track) override {
    indications_.Add({drive, headLoad, track});
  }
  void Served(const Exchange& x) override { served_.Add(x); }

  void Clear() {
    used_ = 0;
    sends_.count = indications_.count = served_.count = 0;
  }

  [[nodiscard]] std::size_t sends() const { return sends_.count; }
  [[nodiscard]] std::span<const std::uint8_t> sent(std::size_t i) const {
    return std::span(arena_).subspan(sends_.items[i].at, sends_.items[i].size);
  }
  [[nodiscard]] std::size_t indications() const { return indications_.count; }
  [[nodiscard]] const Indication& indication(std::size_t i) const { return indications_.items[i]; }
  [[nodiscard]] std::size_t served() const { return served_.count; }
  [[nodiscard]] const Exchange& exchange(std::size_t i) const { return served_.items[i]; }

 private:
  template <typename T>
  struct List {
    void Add(const T& item) {
      if (count == items.size())
        Violation("one call handles at most a block for each ten bytes it is given",
                  std::to_string(count + 1) + " events of one kind");
      items[count++] = item;
    }
    std::array<T, 1024> items{};
    std::size_t count = 0;
  };

  // The most one call can send: a full frame for each ten bytes of the
  // largest payload, and a status block.
  std::array<std::uint8_t, 2 * 1024 * 1024> arena_{};
  std::size_t used_ = 0;
  List<Sent> sends_;
  List<Indication> indications_;
  List<Exchange> served_;
};

// One for the process: its storage is large, and clearing it per input would
// cost more than the input.
Recorder& TheRecorder() {
  static Recorder recorder;
  return recorder;
}

using Answer = Exchange::Answer;
using Silence = Exchange::Silence;

std::string Describe(const Exchange& x) {
  std::string letters;
  for (const char c : x.command) letters += (c >= 0x20 && c < 0x7F) ? c : '.';
  return letters + " answer " + std::to_string(static_cast<int>(x.answer)) +
         " silence " + std::to_string(static_cast<int>(x.silence)) + " status " +
         std::to_string(x.status) + " drive " + std::to_string(x.drive) + " track " +
         std::to_string(x.track) + " length " + std::to_string(x.length) + " partial " +
         std::to_string(x.partialBytes) + " began " + Us(x.began) + " ended " + Us(x.ended);
}

struct ImageModel {
  Bytes& bytes;
};

// A track the model says was written by the call being checked.
struct Written {
  std::size_t file, offset, length;
};

// The server's outputs of one call, taken in order as the model expects them.
class Expect {
 public:
  explicit Expect(const Recorder& r) : r_(r) {}

  std::span<const std::uint8_t> Send(std::string_view invariant) {
    if (send_ >= r_.sends()) Violation(invariant, "nothing sent");
    return r_.sent(send_++);
  }
  void Block(std::string_view letters, unsigned p1, unsigned p2) {
    const auto sent = Send("an answer block is sent");
    CheckWellFormed(sent);
    const auto expected = Sealed(letters, p1, p2);
    if (!std::ranges::equal(sent, expected))
      Violation("the answer is the one the block asks for",
                "sent " + HexOf(sent) + ", expected " + HexOf(expected));
  }
  void Frame(std::span<const std::uint8_t> track) {
    const auto sent = Send("a served READ sends its data frame");
    const std::size_t length = track.size();
    if (sent.size() != length + 2)
      Violation("a data frame is the track's length plus 2",
                std::to_string(sent.size()) + " bytes for a track of " + std::to_string(length));
    if ((SumOf(sent.first(length)) & 0xFFFF) != Word(sent, length))
      Violation("a data frame carries the sum of its data", HexOf(sent.last(2)));
    if (!std::equal(track.begin(), track.end(), sent.begin()))
      Violation("a data frame carries the image's bytes of the track", HexOf(sent));
  }
  void Indicated(const Indication& shown) {
    if (indication_ >= r_.indications() || !(r_.indication(indication_) == shown))
      Violation("the indicators show exactly the served requests, in order",
                "expected drive " + std::to_string(shown.drive) + " head " +
                    std::to_string(shown.headLoad) + " track " + std::to_string(shown.track));
    ++indication_;
  }
  // The report of a block served or dropped. Fields the rules leave open
  // (the letters of a dropped partial block beyond the bytes it had) are not
  // compared.
  void Served(const Exchange& want, bool fields) {
    constexpr std::string_view kWhat = "every block served or dropped is reported once, as it went";
    if (served_ >= r_.served()) Violation(kWhat, "missing: " + Describe(want));
    const Exchange& got = r_.exchange(served_++);
    const std::size_t letters =
        want.silence == Silence::kPartialBlock ? std::min(4, want.partialBytes) : 4;
    bool same = got.answer == want.answer && got.silence == want.silence &&
                got.status == want.status && got.began == want.began && got.ended == want.ended &&
                got.partialBytes == want.partialBytes &&
                std::equal(want.command.begin(), want.command.begin() + letters, got.command.begin());
    if (fields)
      same = same && got.drive == want.drive && got.track == want.track && got.length == want.length;
    if (!same) Violation(kWhat, "reported " + Describe(got) + "\n*** expected " + Describe(want));
  }
  void End() const {
    if (send_ < r_.sends())
      Violation("nothing is sent unasked", "unexpected send " + HexOf(r_.sent(send_)));
    if (indication_ < r_.indications())
      Violation("the indicators show exactly the served requests, in order",
                "unexpected drive " + std::to_string(r_.indication(indication_).drive));
    if (served_ < r_.served())
      Violation("every block served or dropped is reported once, as it went",
                "unexpected " + Describe(r_.exchange(served_)));
  }

  static void CheckWellFormed(std::span<const std::uint8_t> b) {
    constexpr std::string_view kWhat = "every answer block is well-formed";
    if (b.size() != kBlockSize) Violation(kWhat, "length: " + HexOf(b));
    if (SumOf(b.first(8)) != Word(b, 8)) Violation(kWhat, "checksum: " + HexOf(b));
    const std::string_view letters(reinterpret_cast<const char*>(b.data()), 4);
    const unsigned p1 = Word(b, 4), p2 = Word(b, 6);
    const bool ok = (letters == "WRIT" && p1 <= 1 && p2 == 0) ||
                    (letters == "WSTA" && (p1 == 0 || p1 == 2 || p1 == 3) && p2 == 0) ||
                    (letters == "STAT" && p1 == 0 && (p2 & 0xFFF0) == 0);
    if (!ok) Violation(kWhat, "fields: " + HexOf(b));
  }

 private:
  const Recorder& r_;
  std::size_t send_ = 0, indication_ = 0, served_ = 0;
};

// One input's run. Made once and started afresh for each input, so that an
// input allocates next to nothing of its own.
class Session {
 public:
  void Run(const Setup& setup, ScriptReader& script) {
    Begin(setup);
    while (!script.AtEnd()) {
      const Step step = script.Next();
      switch (step.kind) {
        case StepKind::kArrive:
          Arrive(step.payload);
          break;
        case StepKind::kSealedBlock: {
          std::array<std::uint8_t, 8> head{};
          std::copy_n(step.payload.begin(), std::min<std::size_t>(8, step.payload.size()),
                      head.begin());
          const auto block =
              Sealed(std::string_view(reinterpret_cast<const char*>(head.data()), 4), Word(head, 4),
                     Word(head, 6));
          Arrive(block);
          break;
        }
        case StepKind::kGoodFrame: {
          Bytes frame(step.payload.begin(), step.payload.end());
          const unsigned sum = SumOf(frame) & 0xFFFF;
          frame.push_back(static_cast<std::uint8_t>(sum & 0xFF));
          frame.push_back(static_cast<std::uint8_t>(sum >> 8));
          Arrive(frame);
          break;
        }
        case StepKind::kWait:
        case StepKind::kWaitLate:
        case StepKind::kWaitMicros:
          Wait(step.gap, step.late);
          break;
        case StepKind::kProbe:
          Probe();
          break;
        case StepKind::kWake:
          Wake();
          break;
        case StepKind::kLineClosed:
          CloseLine();
          break;
        case StepKind::kLetteredBlock: {
          std::array<std::uint8_t, 4> params{};
          std::copy(step.payload.begin(), step.payload.end(), params.begin());
          Arrive(Sealed(step.letters, Word(params, 0), Word(params, 2)));
          break;
        }
        case StepKind::kDrive:
          if (step.change.swap) {
            Swap(step.change.drive, (step.change.drive + 1) & 3);
          } else if (step.change.protect) {
            FlipProtection(step.change.drive);
          } else if (step.change.unload) {
            Unload(step.change.drive);
          } else {
            Load(step.change.drive, step.change.file);
          }
          break;
      }
    }
    Probe();
    // A file that no drive held can have been written by nobody.
    for (std::size_t f = 0; f < images_.size(); ++f)
      if (held_[f]) CheckFile(f);
  }

 private:
  void Begin(const Setup& setup) {
    for (std::size_t f = 0; f < images_.size(); ++f) {
      Files().Reset(f, Original(f, setup.imageSize[f]));
    }
    fileOf_ = {-1, -1, -1, -1};
    protected_ = {};
    held_ = {};
    now_ = kStart;
    collected_ = 0;
    blockBegan_ = lastByte_ = frameDeadline_ = {};
    awaiting_ = frameDriveChanged_ = false;
    frameDrive_ = frameTrack_ = 0;
    frameLength_ = frameCount_ = 0;
    server_.emplace(drives_, recorder_, recorder_);
    // A drive that already holds the file it is to hold keeps it: opening
    // and closing every image for every input would cost more than the
    // input. The table keeps nothing of a file but its descriptor, and the
    // files are rewritten through descriptors of their own.
    for (int d = 0; d < 4; ++d) {
      const int file = !(setup.loaded & (1 << d))          ? -1
                       : (d == 1 && setup.drive1SharesDrive0) ? 0
                                                              : d;
      if (file == tableHolds_[static_cast<std::size_t>(d)]) {
        fileOf_[static_cast<std::size_t>(d)] = file;
        if (file >= 0) held_[static_cast<std::size_t>(file)] = true;
        // A protection is the input's, like its drive changes.
        if (file >= 0 && !drives_.SetProtected(d, false).ok()) Violation("set-up", "a kept drive lost its image");
      } else if (file < 0) {
        Unload(d);
      } else {
        Load(d, file);
      }
    }
  }

  // --- Driving the server as the serving session does.

  void Arrive(std::span<const std::uint8_t> bytes) {
    if (kTrace) std::fprintf(stderr, "%s Received %s\n", Us(now_).c_str(), HexOf(bytes, 12).c_str());
    recorder_.Clear();
    {
      CountAllocations counting;
      server_->Received(bytes, now_);
      CheckAllocations("Received");
    }
    Expect e(recorder_);
    ModelReceived(bytes, e);
    Finish(e);
  }

  // A timer's run at `now_`: the session's, when the server's deadline comes.
  void Wake() {
    if (kTrace) std::fprintf(stderr, "%s TimePassed\n", Us(now_).c_str());
    recorder_.Clear();
    {
      CountAllocations counting;
      server_->TimePassed(now_);
      CheckAllocations("TimePassed");
    }
    Expect e(recorder_);
    ModelTimePassed(e);
    Finish(e);
  }

  // The port closed or lost, as the session tells the server.
  void CloseLine() {
    if (kTrace) std::fprintf(stderr, "%s LineClosed\n", Us(now_).c_str());
    recorder_.Clear();
    {
      CountAllocations counting;
      server_->LineClosed(now_);
      CheckAllocations("LineClosed");
    }
    Expect e(recorder_);
    // A frame awaited from the line can never come: "WSTA" 2 at once, and
    // the next line's bytes are blocks.
    if (awaiting_) FinishFrame(e, false);
    Finish(e);
  }

  // With timers, each deadline on the way is met on the dot (late when an
  // earlier step let it pass), then the time is looked at once more, as a
  // wake-up with nothing due would. Without, nothing runs until the next
  // arrival.
  void Wait(nanoseconds gap, bool late) {
    const Clock::time_point until = now_ + gap;
    if (!late) {
      while (const auto deadline = server_->NextDeadline()) {
        if (*deadline > until) break;
        now_ = std::max(now_, *deadline);
        Wake();
        if (const auto next = server_->NextDeadline(); next && *next <= now_)
          Violation("a deadline that has come is acted on, not named again",
                    "next deadline " + Us(*next) + " at " + Us(now_));
      }
    }
    now_ = until;
    if (!late) Wake();
  }

  // Framing recovers: once every deadline has run out, a whole block is
  // answered at once.
  void Probe() {
    while (const auto deadline = server_->NextDeadline()) {
      now_ = std::max(now_, *deadline);
      Wake();
      if (const auto next = server_->NextDeadline(); next && *next <= now_)
        Violation("a deadline that has come is acted on, not named again",
                  "next deadline " + Us(*next) + " at " + Us(now_));
    }
    if (server_->Busy()) Violation("with no deadline left, the server is idle", "Busy()");
    const auto stat = Sealed("STAT", 0, 0);
    Arrive(stat);
    const auto answer = Sealed("STAT", 0, Mask());
    if (recorder_.sends() != 1 || !std::ranges::equal(recorder_.sent(0), answer))
      Violation("once idle, a whole STAT block is answered at once",
                recorder_.sends() ? HexOf(recorder_.sent(0)) : "no answer");
  }

  void Load(int d, int file) {
    if (kTrace) std::fprintf(stderr, "%s load file %d into drive %d\n", Us(now_).c_str(), file, d);
    server_->DriveChanged(d);
    ModelDriveChanged(d);
    if (const Status loaded = drives_.LoadImage(d, Files().Path(static_cast<std::size_t>(file)));
        !loaded.ok())
      Violation("set-up", loaded.error());
    fileOf_[static_cast<std::size_t>(d)] = tableHolds_[static_cast<std::size_t>(d)] = file;
    held_[static_cast<std::size_t>(file)] = true;
    protected_[static_cast<std::size_t>(d)] = false;
  }
  void Unload(int d) {
    if (kTrace) std::fprintf(stderr, "%s unload drive %d\n", Us(now_).c_str(), d);
    server_->DriveChanged(d);
    ModelDriveChanged(d);
    drives_.UnloadImage(d);
    fileOf_[static_cast<std::size_t>(d)] = tableHolds_[static_cast<std::size_t>(d)] = -1;
    protected_[static_cast<std::size_t>(d)] = false;
  }
  // The session holds a protection change for the drive's awaited frame; here
  // it may come at any time, and a frame that ends under it is not written.
  void FlipProtection(int d) {
    const auto slot = static_cast<std::size_t>(d);
    const bool on = !protected_[slot];
    if (kTrace) std::fprintf(stderr, "%s protection of drive %d %s\n", Us(now_).c_str(), d, on ? "on" : "off");
    const Status set = drives_.SetProtected(d, on);
    if (set.ok() != (fileOf_[slot] >= 0)) Violation("a loaded drive, and only one, takes a protection", set.ok() ? "taken" : set.error());
    if (set.ok()) protected_[slot] = on;
    if (drives_.DriveProtected(d) != protected_[slot]) Violation("the protection set is the one asked for", std::to_string(d));
  }
  void Swap(int a, int b) {
    if (kTrace) std::fprintf(stderr, "%s swap drives %d and %d\n", Us(now_).c_str(), a, b);
    for (const int d : {a, b}) {
      server_->DriveChanged(d);
      ModelDriveChanged(d);
    }
    drives_.SwapDrives(a, b);
    const auto sa = static_cast<std::size_t>(a), sb = static_cast<std::size_t>(b);
    std::swap(fileOf_[sa], fileOf_[sb]);
    std::swap(tableHolds_[sa], tableHolds_[sb]);
    std::swap(protected_[sa], protected_[sb]);
    for (const int d : {a, b})
      if (drives_.DriveProtected(d) != protected_[static_cast<std::size_t>(d)])
        Violation("a swap moves the protection with its image", std::to_string(d));
  }

  void CheckAllocations(const char* call) const {
    if (allocationsCounted != 0)
      Violation("nothing is allocated while serving",
                std::to_string(allocationsCounted) + " allocations in " + call);
  }

  // After every call: nothing left over, the state and the deadline the
  // model gives, and the files it wrote as the model has them.
  void Finish(const Expect& e) {
    if (kTrace) {
      for (std::size_t i = 0; i < recorder_.sends(); ++i)
        std::fprintf(stderr, "    sent %s\n", HexOf(recorder_.sent(i), 10).c_str());
      for (std::size_t i = 0; i < recorder_.served(); ++i)
        std::fprintf(stderr, "    served %s\n", Describe(recorder_.exchange(i)).c_str());
    }
    e.End();
    const bool busy = awaiting_ || collected_ > 0;
    if (server_->Busy() != busy || server_->AwaitingFrame() != awaiting_)
      Violation("the server is busy exactly while a block is partly in or a frame awaited",
                std::string("Busy() ") + (server_->Busy() ? "true" : "false") + ", AwaitingFrame() " +
                    (server_->AwaitingFrame() ? "true" : "false") + "; expected " +
                    (busy ? "busy" : "idle") + (awaiting_ ? ", awaiting" : ""));
    std::optional<Clock::time_point> deadline;
    if (awaiting_) {
      deadline = frameDeadline_;
    } else if (collected_ > 0) {
      deadline = lastByte_ + kQuietDrop;
    }
    if (server_->NextDeadline() != deadline)
      Violation("the next deadline is the frame's (go-ahead + 5000 ms) or the partial block's "
                "(last byte + 10 ms), and none while idle",
                "named " + (server_->NextDeadline() ? Us(*server_->NextDeadline()) : "none") +
                    ", expected " + (deadline ? Us(*deadline) : "none"));
    // Each track confirmed is on the file at once; whether anything else
    // changed, the whole files say at the end of the input.
    for (const Written& w : written_) CheckTrack(w);
    written_.clear();
  }

  void CheckTrack(const Written& w) {
    const auto onDisk = Files().Read(w.file, w.offset, w.length);
    const Bytes& model = images_[w.file].bytes;
    if (Files().Size(w.file) != model.size() ||
        !std::equal(onDisk.begin(), onDisk.end(), model.begin() + static_cast<std::ptrdiff_t>(w.offset)))
      Violation("a track confirmed with \"WSTA\" 0 is in the file at once, at its place",
                Files().Path(w.file) + ": " + std::to_string(w.length) + " bytes at " +
                    std::to_string(w.offset) + "; file of " + std::to_string(Files().Size(w.file)) +
                    " bytes, model of " + std::to_string(model.size()));
  }

  void CheckFile(std::size_t f) {
    constexpr std::string_view kWhat =
        "an image changes only through a WRIT with a good frame, and only at its track";
    const auto onDisk = Files().Read(f);
    const Bytes& model = images_[f].bytes;
    if (std::ranges::equal(onDisk, model)) return;
    const auto diff = std::mismatch(onDisk.begin(), onDisk.end(), model.begin(), model.end());
    Violation(kWhat, Files().Path(f) + ": file of " + std::to_string(onDisk.size()) +
                         " bytes, model of " + std::to_string(model.size()) +
                         ", first difference at byte " +
                         std::to_string(diff.first - onDisk.begin()));
  }

  // --- The model: the rules, applied to the same bytes at the same times.

  void ModelTimePassed(Expect& e) {
    if (awaiting_ && now_ >= frameDeadline_) FinishFrame(e, false);
    if (!awaiting_ && collected_ > 0 && now_ - lastByte_ >= kQuietDrop) {
      Exchange x;
      x.began = blockBegan_;
      x.ended = now_;
      x.partialBytes = static_cast<int>(collected_);
      std::copy_n(partial_.begin(), 4, x.command.begin());
      x.silence = Silence::kPartialBlock;
      e.Served(x, false);
      collected_ = 0;
    }
  }

  void ModelReceived(std::span<const std::uint8_t> bytes, Expect& e) {
    while (!bytes.empty()) {
      if (awaiting_) {
        const std::size_t take = std::min(frameLength_ + 2 - frameCount_, bytes.size());
        std::copy_n(bytes.begin(), take, frame_.begin() + static_cast<std::ptrdiff_t>(frameCount_));
        frameCount_ += take;
        bytes = bytes.subspan(take);
        if (frameCount_ == frameLength_ + 2) FinishFrame(e, true);
        continue;
      }
      if (collected_ == 0) blockBegan_ = now_;
      const std::size_t take = std::min(kBlockSize - collected_, bytes.size());
      std::copy_n(bytes.begin(), take, partial_.begin() + static_cast<std::ptrdiff_t>(collected_));
      collected_ += take;
      bytes = bytes.subspan(take);
      lastByte_ = now_;
      if (collected_ == kBlockSize) {
        collected_ = 0;
        Answer(e);
      }
    }
  }

  void ModelDriveChanged(int d) {
    if (awaiting_ && frameDrive_ == d) frameDriveChanged_ = true;
  }

  // The answer to the whole block in partial_.
  void Answer(Expect& e) {
    const std::span<const std::uint8_t> block(partial_);
    const std::string_view letters(reinterpret_cast<const char*>(block.data()), 4);
    const unsigned p1 = Word(block, 4), p2 = Word(block, 6);
    Exchange x;
    x.began = blockBegan_;
    x.ended = now_;
    std::copy_n(block.begin(), 4, x.command.begin());
    if (SumOf(block.first(8)) != Word(block, 8)) {
      x.silence = Silence::kBadSum;
      e.Served(x, true);
      return;
    }
    if (letters != "READ" && letters != "WRIT" && letters != "STAT") {
      x.silence = Silence::kUnknownCommand;
      e.Served(x, true);
      return;
    }
    if (letters == "STAT") {
      e.Indicated({static_cast<int>(p1 & 0xFF), static_cast<int>(p1 & 0xFF00), static_cast<int>(p2)});
      e.Block("STAT", 0, Mask());
      x.drive = static_cast<int>(p1 & 0xFF);
      x.track = static_cast<int>(p2);
      x.answer = Answer::kStat;
      x.status = static_cast<std::uint16_t>(Mask());
      e.Served(x, true);
      return;
    }

    x.drive = static_cast<int>(p1 >> 12);
    x.track = static_cast<int>(p1 & 0x0FFF);
    x.length = static_cast<int>(p2);
    const std::size_t length = p2;
    ImageModel* image = ImageOf(x.drive);

    if (letters == "READ") {
      if (image == nullptr) {
        x.silence = Silence::kEmptyDrive;
      } else if (length > kMaxTrackLength) {
        x.silence = Silence::kTooLong;
      } else {
        e.Indicated({x.drive, 255, x.track});
        const std::size_t offset = static_cast<std::size_t>(x.track) * length;
        if (offset + length <= image->bytes.size()) {
          e.Frame(std::span(image->bytes).subspan(offset, length));
          x.answer = Answer::kFrame;
        } else {
          x.silence = Silence::kShortImage;
        }
      }
      e.Served(x, true);
      return;
    }

    // An empty drive first: drives 4 to 15 are always empty here.
    if (image == nullptr || protected_[static_cast<std::size_t>(x.drive)] || length > kMaxTrackLength) {
      e.Block("WRIT", 1, 0);
      x.answer = Answer::kRefused;
      x.status = 1;
      e.Served(x, true);
      return;
    }
    e.Block("WRIT", 0, 0);
    awaiting_ = true;
    frameDriveChanged_ = false;
    frameDrive_ = x.drive;
    frameTrack_ = x.track;
    frameLength_ = length;
    frameCount_ = 0;
    frameDeadline_ = now_ + kWriteWait;
    frameExchange_ = x;
  }

  // The frame is in (complete) or its deadline has come.
  void FinishFrame(Expect& e, bool complete) {
    awaiting_ = false;
    const std::span<const std::uint8_t> frame = std::span(frame_).first(frameCount_);
    unsigned status = 2;
    if (complete && (SumOf(frame.first(frameLength_)) & 0xFFFF) == Word(frame, frameLength_)) {
      status = 3;
      // Protected meanwhile: not written, even a track of no bytes.
      const bool refused = protected_[static_cast<std::size_t>(frameDrive_)];
      if (!frameDriveChanged_ && !refused) {
        ImageModel* image = ImageOf(frameDrive_);
        if (image == nullptr) Violation("model", "a frame awaited for an empty drive");
        const std::size_t offset = static_cast<std::size_t>(frameTrack_) * frameLength_;
        if (frameLength_ > 0) {
          Bytes& model = image->bytes;
          if (model.size() < offset + frameLength_) model.resize(offset + frameLength_, 0);
          std::copy_n(frame.begin(), frameLength_, model.begin() + static_cast<std::ptrdiff_t>(offset));
          const auto file = static_cast<std::size_t>(image - images_.data());
          written_.push_back({file, offset, frameLength_});
          Files().MarkChanged(file);
        }
        status = 0;
      }
    }
    e.Block("WSTA", status, 0);
    Exchange x = frameExchange_;
    x.answer = Answer::kWriteStatus;
    x.status = static_cast<std::uint16_t>(status);
    x.ended = now_;
    e.Served(x, true);
  }

  ImageModel* ImageOf(int drive) {
    if (drive < 0 || drive >= 4 || fileOf_[static_cast<std::size_t>(drive)] < 0) return nullptr;
    return &images_[static_cast<std::size_t>(fileOf_[static_cast<std::size_t>(drive)])];
  }
  unsigned Mask() const {
    unsigned mask = 0;
    for (int d = 0; d < 4; ++d)
      if (fileOf_[static_cast<std::size_t>(d)] >= 0) mask |= 1u << d;
    return mask;
  }

  std::array<ImageModel, ImageFiles::kFiles> images_{
      ImageModel{Files().Model(0)}, ImageModel{Files().Model(1)}, ImageModel{Files().Model(2)},
      ImageModel{Files().Model(3)}};
  std::array<int, 4> fileOf_ = {-1, -1, -1, -1};
  std::array<int, 4> tableHolds_ = {-1, -1, -1, -1};  // from input to input
  std::array<bool, 4> protected_{};  // the user's protection, per drive
  std::vector<Written> written_;
  std::array<bool, ImageFiles::kFiles> held_{};  // by a drive during the input
  Clock::time_point now_ = kStart;

  // The model's line state.
  std::array<std::uint8_t, kBlockSize> partial_{};
  std::size_t collected_ = 0;
  Clock::time_point blockBegan_{};
  Clock::time_point lastByte_{};
  bool awaiting_ = false;
  bool frameDriveChanged_ = false;
  int frameDrive_ = 0;
  int frameTrack_ = 0;
  std::size_t frameLength_ = 0;
  std::size_t frameCount_ = 0;
  Clock::time_point frameDeadline_{};
  Exchange frameExchange_{};
  std::array<std::uint8_t, kMaxFrameSize> frame_{};

  DriveTable& drives_ = Drives();
  Recorder& recorder_ = TheRecorder();
  std::optional<CommandServer> server_;
};

}  // namespace
}  // namespace dorvane::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace dorvane;
  using namespace dorvane::fuzz;
  if (__sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) == 0)
    Violation("set-up", "cannot watch allocations");
  // A first write sets up whatever the table keeps for writes (its sync
  // worker) before anything is counted.
  Files().Reset(0, Bytes(16, 0));
  DriveTable& drives = Drives();
  if (const Status loaded = drives.LoadImage(0, Files().Path(0)); !loaded.ok())
    Violation("set-up", loaded.error());
  drives.SeekTrack(0, 0, 16);
  const Bytes zeros(16, 0);
  if (const Result<std::size_t> put = drives.WriteTrack(0, zeros); !put.ok() || *put != zeros.size())
    Violation("set-up", "cannot write an image");
  drives.UnloadImage(0);
  Files().MarkChanged(0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dorvane::fuzz;
  ScriptReader script(std::span(data, size));
  const Setup setup = script.ReadSetup();
  static Session session;
  session.Run(setup, script);
  return 0;
}
