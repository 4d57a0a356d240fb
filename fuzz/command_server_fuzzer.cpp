// libFuzzer target: arbitrary bytes on the line, cut into ticks wherever the
// input says (fuzz_script.h), served from real image files. Beyond what the
// sanitizers catch, every tick's traffic is checked against what the server
// must do with the bytes it actually read, and the files against a model of
// the images: nothing lost, nothing written that the board did not send, and
// every answer one the board can take.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drive_service/command_server.h"
#include "fake_serial_link.h"
#include "fuzz_script.h"
#include "recording_display.h"
#include "temp_dir.h"

namespace dorvane::fuzz {
namespace {

using testing::Bytes;
using testing::Indication;

// Bounds the time one input may take; the final drain and probe still run.
constexpr int kMaxTicks = 20000;
// Files up to this size are compared whole after every written track.
constexpr std::size_t kCompareEachWriteUpTo = 256 * 1024;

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

// Computed here rather than through the code under test.
unsigned SumOf(std::span<const std::uint8_t> bytes) {
  unsigned sum = 0;
  for (const std::uint8_t b : bytes) sum += b;
  return sum;
}
unsigned Word(std::span<const std::uint8_t> bytes, std::size_t at) {
  return bytes[at] | (static_cast<unsigned>(bytes[at + 1]) << 8);
}
Bytes Sealed(std::string_view letters, unsigned p1, unsigned p2) {
  Bytes b(letters.begin(), letters.end());
  for (const unsigned v : {p1, p2}) {
    b.push_back(static_cast<std::uint8_t>(v & 0xFF));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  const unsigned sum = SumOf(b);
  b.push_back(static_cast<std::uint8_t>(sum & 0xFF));
  b.push_back(static_cast<std::uint8_t>(sum >> 8));
  return b;
}

// The scripted line, with every read recorded as well, so the checks see
// exactly the bytes the server took and under which time-out setting. One
// tick's bytes are kept in a fixed arena: allocating per tick would cost more
// than the server.
class ObservedLink : public SerialLink {
 public:
  struct Event {
    enum class Kind { kRead, kWrite, kSwitch } kind;
    LinkTimeouts timeouts = LinkTimeouts::pollTimeouts;  // read: in force; switch: new
    std::size_t asked = 0;                               // read
    std::span<const std::uint8_t> bytes;                 // read: got; write: sent
  };

  ObservedLink() { line.record = false; }

  std::size_t Read(std::span<std::uint8_t> into) override {
    const LinkTimeouts under = line.timeouts();
    const std::size_t n = line.Read(into);
    events.push_back({Event::Kind::kRead, under, into.size(), Keep(into.first(n))});
    return n;
  }
  void Write(std::span<const std::uint8_t> bytes) override {
    events.push_back({Event::Kind::kWrite, line.timeouts(), 0, Keep(bytes)});
  }
  void SetTimeouts(LinkTimeouts timeouts) override {
    line.SetTimeouts(timeouts);
    events.push_back({Event::Kind::kSwitch, timeouts, 0, {}});
  }

  void Clear() {
    events.clear();
    used_ = 0;
  }

  testing::FakeSerialLink line;
  std::vector<Event> events;

 private:
  // A tick moves at most a block, a frame in and a frame out.
  std::span<const std::uint8_t> Keep(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > arena_.size() - used_)
      Violation("a tick moves at most a block and two frames",
                std::to_string(bytes.size()) + " bytes");
    std::copy(bytes.begin(), bytes.end(), arena_.begin() + static_cast<std::ptrdiff_t>(used_));
    const auto kept = std::span(arena_).subspan(used_, bytes.size());
    used_ += bytes.size();
    return kept;
  }

  std::array<std::uint8_t, 4 * kMaxFrameSize> arena_{};
  std::size_t used_ = 0;
};
using Event = ObservedLink::Event;

std::string Describe(const Event& e) {
  switch (e.kind) {
    case Event::Kind::kRead:
      return "read of " + std::to_string(e.asked) + " under " +
             (e.timeouts == LinkTimeouts::pollTimeouts ? "poll" : "track wait") + " got " +
             HexOf(e.bytes);
    case Event::Kind::kWrite:
      return "write " + HexOf(e.bytes);
    case Event::Kind::kSwitch:
      return e.timeouts == LinkTimeouts::pollTimeouts ? "switch to poll" : "switch to track wait";
  }
  return {};
}

// Walks one tick's events in order.
class Cursor {
 public:
  explicit Cursor(const std::vector<Event>& events) : events_(events) {}
  const Event& Take(Event::Kind kind, std::string_view invariant) {
    if (at_ >= events_.size()) Violation(invariant, "the server stopped short");
    const Event& e = events_[at_++];
    if (e.kind != kind) Violation(invariant, "unexpected " + Describe(e));
    return e;
  }
  void End(std::string_view invariant) const {
    if (at_ < events_.size()) Violation(invariant, "unexpected " + Describe(events_[at_]));
  }

 private:
  const std::vector<Event>& events_;
  std::size_t at_ = 0;
};

struct ImageModel {
  std::string path;
  Bytes bytes;
};

testing::TempDir& Folder() {
  static testing::TempDir dir;
  return dir;
}

// The starting contents of image file f at one of the set-up sizes, made once:
// byte loops in the harness would cost more than the server itself.
const Bytes& Original(std::size_t f, std::size_t size) {
  static const auto originals = [] {
    std::array<std::array<Bytes, kImageSizes.size()>, 4> all;
    for (std::size_t file = 0; file < all.size(); ++file)
      for (std::size_t s = 0; s < kImageSizes.size(); ++s)
        all[file][s] = testing::Pattern(kImageSizes[s], static_cast<unsigned>(37 * file + 1));
    return all;
  }();
  const auto s = static_cast<std::size_t>(std::find(kImageSizes.begin(), kImageSizes.end(), size) -
                                          kImageSizes.begin());
  return originals[f][s];
}

// The whole file in one read.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  Bytes out(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  if (!in) Violation("set-up", "cannot read " + path);
  return out;
}

class Session {
 public:
  explicit Session(const Setup& setup) {
    for (std::size_t f = 0; f < images_.size(); ++f) {
      images_[f].bytes = Original(f, setup.imageSize[f]);
      images_[f].path = Folder().File("image" + std::to_string(f) + ".dsk", images_[f].bytes);
    }
    for (int d = 0; d < 4; ++d) {
      if (!(setup.loaded & (1 << d))) continue;
      fileOf_[d] = (d == 1 && setup.drive1SharesDrive0) ? 0 : d;
      if (auto error = drives_.LoadImage(d, images_[static_cast<std::size_t>(fileOf_[d])].path))
        Violation("set-up", *error);
    }
  }

  void Run(ScriptReader& script) {
    while (!script.AtEnd() && ticks_ < kMaxTicks) {
      const Step step = script.Next();
      switch (step.kind) {
        case StepKind::kArriveThenTick:
          link_.line.Arrive(step.payload);
          Tick();
          break;
        case StepKind::kArrive:
          link_.line.Arrive(step.payload);
          break;
        case StepKind::kDuringWait:
          link_.line.ArriveDuringTrackWait(step.payload);
          break;
        case StepKind::kAfterWait:
          link_.line.ArriveAfterTrackWait(step.payload);
          break;
        case StepKind::kSealedBlock: {
          Bytes head(8, 0);
          std::copy_n(step.payload.begin(), std::min<std::size_t>(8, step.payload.size()),
                      head.begin());
          const Bytes block =
              Sealed(std::string_view(reinterpret_cast<const char*>(head.data()), 4), Word(head, 4),
                     Word(head, 6));
          link_.line.Arrive(block);
          break;
        }
        case StepKind::kGoodFrame: {
          Bytes frame(step.payload.begin(), step.payload.end());
          const unsigned sum = SumOf(frame) & 0xFFFF;
          frame.push_back(static_cast<std::uint8_t>(sum & 0xFF));
          frame.push_back(static_cast<std::uint8_t>(sum >> 8));
          link_.line.ArriveDuringTrackWait(frame);
          break;
        }
        case StepKind::kProbe:
          Probe();
          break;
        case StepKind::kTicks:
          for (int i = 0; i < step.ticks && Tick(); ++i) {
          }
          break;
      }
    }
    Probe();
    for (const ImageModel& image : images_) CheckFile(image);
  }

 private:
  void RunTick() {
    link_.Clear();
    display_.indications.clear();
    display_.portErrorChecks = 0;
    server_.Tick();
    ++ticks_;
  }
  // Returns false for a quiet tick: those after it would repeat it exactly.
  bool Tick() {
    RunTick();
    CheckTick();
    return !link_.events.front().bytes.empty();
  }

  // Framing recovers: once the line has been quiet for a tick, a whole block
  // is answered.
  void Probe() {
    while (link_.line.pending() > 0) Tick();
    Tick();
    link_.line.Arrive(Sealed("STAT", 0, 0));
    RunTick();
    const Bytes answer = Sealed("STAT", 0, Mask());
    const bool answered = link_.events.size() == 2 && link_.events[1].kind == Event::Kind::kWrite &&
                          std::ranges::equal(link_.events[1].bytes, answer);
    if (!answered)
      Violation("after a quiet tick, a whole STAT block is answered",
                link_.events.size() > 1 ? Describe(link_.events[1]) : "no answer");
    CheckTick();
  }

  // What the server must have done with the bytes it read this tick.
  void CheckTick() {
    Cursor c(link_.events);
    if (display_.portErrorChecks != 1)
      Violation("each tick first looks for a pending port failure", "it did not");
    const Event& read =
        c.Take(Event::Kind::kRead, "a tick begins by reading the line without waiting");
    if (read.timeouts != LinkTimeouts::pollTimeouts)
      Violation("a tick begins by reading the line without waiting", Describe(read));
    if (read.asked == 0 || read.asked > kBlockSize - collected_)
      Violation("a tick reads at most the bytes that complete the current block", Describe(read));

    std::optional<Indication> shown;
    if (read.bytes.empty()) {
      collected_ = 0;
    } else {
      std::copy(read.bytes.begin(), read.bytes.end(),
                partial_.begin() + static_cast<std::ptrdiff_t>(collected_));
      collected_ += read.bytes.size();
      if (collected_ == kBlockSize) {
        collected_ = 0;
        shown = Answer(partial_, c);
      }
    }
    c.End("at most one block is handled per tick, and nothing is sent unasked");

    if (static_cast<std::size_t>(server_.rxCount) != collected_)
      Violation("rxCount counts the bytes of the partial block",
                std::to_string(server_.rxCount) + " != " + std::to_string(collected_));
    if (link_.line.timeouts() != LinkTimeouts::pollTimeouts)
      Violation("the line is under pollTimeouts between ticks", "it is not");
    if (display_.indications.size() != (shown ? 1u : 0u) ||
        (shown && display_.indications[0] != *shown))
      Violation("the indicators show exactly the served requests",
                std::to_string(display_.indications.size()) + " indications, " +
                    (shown ? "1" : "0") + " expected");
  }

  // Checks the answer to one whole block; returns what the indicators must show.
  std::optional<Indication> Answer(std::span<const std::uint8_t, kBlockSize> block, Cursor& c) {
    const std::string_view letters(reinterpret_cast<const char*>(block.data()), 4);
    const unsigned p1 = Word(block, 4), p2 = Word(block, 6);
    if (SumOf(std::span(block).first(8)) != Word(block, 8) ||
        (letters != "READ" && letters != "WRIT" && letters != "STAT")) {
      c.End("a block with a wrong checksum or unknown letters gets no answer");
      return {};
    }
    if (letters == "STAT") {
      ExpectBlock(c, "STAT", 0, Mask());
      return Indication{static_cast<int>(p1 & 0xFF), static_cast<int>(p1 & 0xFF00),
                        static_cast<int>(p2)};
    }

    const int drive = static_cast<int>(p1 >> 12);
    const int track = static_cast<int>(p1 & 0x0FFF);
    const std::size_t length = p2;
    ImageModel* image = ImageOf(drive);
    const bool servable = image != nullptr && length <= kMaxTrackLength;
    const std::size_t offset = static_cast<std::size_t>(track) * length;

    if (letters == "READ") {
      if (!servable) {
        c.End("a READ for an empty drive or a track above 4384 bytes gets no answer");
        return {};
      }
      if (offset + length <= image->bytes.size()) {
        ExpectFrame(c, std::span(image->bytes).subspan(offset, length));
      } else {
        c.End("a READ past the image's end gets no answer");
      }
      return Indication{drive, 255, track};
    }

    if (!servable) {
      ExpectBlock(c, "WRIT", 1, 0);
      return {};
    }
    const Event& wait = c.Take(Event::Kind::kSwitch, "a WRIT switches to the track wait first");
    if (wait.timeouts != LinkTimeouts::trackWaitTimeouts)
      Violation("a WRIT switches to the track wait first", Describe(wait));
    ExpectBlock(c, "WRIT", 0, 0);
    const Event& frame = c.Take(Event::Kind::kRead, "an accepted WRIT reads its frame");
    if (frame.timeouts != LinkTimeouts::trackWaitTimeouts || frame.asked != length + 2)
      Violation("an accepted WRIT reads its whole frame in one waiting read", Describe(frame));
    const bool good =
        frame.bytes.size() == length + 2 &&
        (SumOf(std::span(frame.bytes).first(length)) & 0xFFFF) == Word(frame.bytes, length);
    if (good && length > 0) {
      Bytes& model = image->bytes;
      if (model.size() < offset + length) model.resize(offset + length, 0);
      std::copy_n(frame.bytes.begin(), length, model.begin() + static_cast<std::ptrdiff_t>(offset));
    }
    ExpectBlock(c, "WSTA", good ? 0 : 2, 0);
    const Event& back = c.Take(Event::Kind::kSwitch, "a WRIT ends back under pollTimeouts");
    if (back.timeouts != LinkTimeouts::pollTimeouts)
      Violation("a WRIT ends back under pollTimeouts", Describe(back));
    if (good && image->bytes.size() <= kCompareEachWriteUpTo) CheckFile(*image);
    return {};
  }

  void ExpectBlock(Cursor& c, std::string_view letters, unsigned p1, unsigned p2) {
    const Event& e = c.Take(Event::Kind::kWrite, "an answer block is sent");
    CheckWellFormed(e.bytes);
    const Bytes expected = Sealed(letters, p1, p2);
    if (!std::ranges::equal(e.bytes, expected))
      Violation("the answer is the one the block asks for",
                "sent " + HexOf(e.bytes) + ", expected " + HexOf(expected));
  }

  static void CheckWellFormed(std::span<const std::uint8_t> b) {
    constexpr std::string_view kWhat = "every answer block is well-formed";
    if (b.size() != kBlockSize) Violation(kWhat, "length: " + HexOf(b));
    if (SumOf(std::span(b).first(8)) != Word(b, 8)) Violation(kWhat, "checksum: " + HexOf(b));
    const std::string_view letters(reinterpret_cast<const char*>(b.data()), 4);
    const unsigned p1 = Word(b, 4), p2 = Word(b, 6);
    const bool ok = (letters == "WRIT" && p1 <= 1 && p2 == 0) ||
                    (letters == "WSTA" && (p1 == 0 || p1 == 2 || p1 == 3) && p2 == 0) ||
                    (letters == "STAT" && p1 == 0 && (p2 & 0xFFF0) == 0);
    if (!ok) Violation(kWhat, "fields: " + HexOf(b));
  }

  static void ExpectFrame(Cursor& c, std::span<const std::uint8_t> track) {
    const Event& e = c.Take(Event::Kind::kWrite, "a served READ sends its data frame");
    const std::size_t length = track.size();
    if (e.bytes.size() != length + 2)
      Violation("a data frame is the track's length plus 2",
                std::to_string(e.bytes.size()) + " bytes for a track of " + std::to_string(length));
    if ((SumOf(std::span(e.bytes).first(length)) & 0xFFFF) != Word(e.bytes, length))
      Violation("a data frame carries the sum of its data", HexOf(std::span(e.bytes).last(2)));
    if (!std::equal(track.begin(), track.end(), e.bytes.begin()))
      Violation("a data frame carries the image's bytes of the track", HexOf(e.bytes));
  }

  void CheckFile(const ImageModel& image) const {
    constexpr std::string_view kWhat =
        "an image changes only through a WRIT with a good frame, and only at its track";
    const Bytes onDisk = ReadFile(image.path);
    if (onDisk == image.bytes) return;
    const auto diff =
        std::mismatch(onDisk.begin(), onDisk.end(), image.bytes.begin(), image.bytes.end());
    Violation(kWhat, image.path + ": file of " + std::to_string(onDisk.size()) +
                         " bytes, model of " + std::to_string(image.bytes.size()) +
                         ", first difference at byte " +
                         std::to_string(diff.first - onDisk.begin()));
  }

  ImageModel* ImageOf(int drive) {
    if (drive < 0 || drive >= 4 || fileOf_[drive] < 0) return nullptr;
    return &images_[static_cast<std::size_t>(fileOf_[drive])];
  }
  unsigned Mask() const {
    unsigned mask = 0;
    for (int d = 0; d < 4; ++d)
      if (fileOf_[d] >= 0) mask |= 1u << d;
    return mask;
  }

  std::array<ImageModel, 4> images_;  // one file per drive panel, loaded or not
  std::array<int, 4> fileOf_ = {-1, -1, -1, -1};
  std::array<std::uint8_t, kBlockSize> partial_{};  // the partial block, as the checks see it
  std::size_t collected_ = 0;
  int ticks_ = 0;

  DriveTable drives_;
  ObservedLink link_;
  testing::RecordingDisplay display_;
  CommandServer server_{drives_, link_, display_};
};

}  // namespace
}  // namespace dorvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dorvane::fuzz;
  ScriptReader script(std::span(data, size));
  const Setup setup = script.ReadSetup();
  auto session = std::make_unique<Session>(setup);
  session->Run(script);
  return 0;
}
