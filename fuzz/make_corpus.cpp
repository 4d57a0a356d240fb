// Writes the fuzzer's seed corpus into the folder given: the wire format's
// example blocks and the exchanges around them, with the gaps that matter
// around 10 ms and 5000 ms, each in the script format of
// fuzz_script.h. Run it again after changing that format:
//   build-fuzz/make_fuzz_corpus fuzz/corpus
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_script.h"

namespace {

using dorvane::fuzz::ScriptWriter;
using dorvane::fuzz::StepKind;
using Bytes = std::vector<std::uint8_t>;

// Spaces are dropped first, then the digits are taken in pairs, so "05 10" and "0510" give the
// same two bytes. A lone last digit is ignored, and a pair that does not start with a hex digit
// makes std::stoi throw.
Bytes Hex(std::string_view text) {
  Bytes out;
  std::string digits;
  for (const char c : text)
    if (c != ' ') digits += c;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Builds a ten-byte block: four letters, two 16-bit values low byte first, then the sum of those
// eight bytes, also low byte first. Block("READ", 0x1005, 4384) adds 0x11C for the letters and
// 0x46 for the values, 0x162 in all, and so ends in 62 01 like kReadDrive1Track5.
Bytes Block(std::string_view letters, unsigned p1, unsigned p2) {
  Bytes b(letters.begin(), letters.end());
  // Only the low 16 bits of each value survive; anything above 0xFFFF is cut off without notice.
  for (const unsigned v : {p1, p2}) {
    b.push_back(static_cast<std::uint8_t>(v & 0xFF));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  unsigned sum = 0;
  for (const std::uint8_t x : b) sum += x;
  b.push_back(static_cast<std::uint8_t>(sum & 0xFF));
  b.push_back(static_cast<std::uint8_t>(sum >> 8));
  return b;
}
// The drive sits above the low 12 bits, so drive 1, track 5 is 0x1005 and goes out as 05 10. A
// track above 4095 would run into the drive's bits.
unsigned DriveTrack(unsigned drive, unsigned track) { return (drive << 12) | track; }

// Repeatable filler, so that each run writes the same seeds; different seed values give different
// data. Data(16, 5) runs 5, 18, 31 up to 200, and longer data repeats after 256 bytes.
Bytes Data(std::size_t n, unsigned seed) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 13 + seed);
  return out;
}
// The data followed by its 16-bit sum, low byte first, so 4384 bytes become 4386. The sum of a
// long frame can pass 0xFFFF; only its low 16 bits are kept.
Bytes Frame(const Bytes& data) {
  Bytes f = data;
  unsigned sum = 0;
  for (const std::uint8_t x : data) sum += x;
  f.push_back(static_cast<std::uint8_t>(sum & 0xFF));
  f.push_back(static_cast<std::uint8_t>((sum >> 8) & 0xFF));
  return f;
}
// Joins pieces into one arrival, for seeds where several blocks must come in together.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Examples of the wire format, as bytes.
const Bytes kReadDrive1Track5 = Hex("52 45 41 44 05 10 20 11 62 01");
const Bytes kStat0101Track5 = Hex("53 54 41 54 01 01 05 00 43 01");
const Bytes kWritDrive0Track2Of4384 = Hex("57 52 49 54 02 00 20 11 79 01");

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  // Missing parent folders are created too, and a folder already there is kept. Seeds of the same
  // name are overwritten, but a seed renamed or removed here leaves its old file behind.
  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);
  int written = 0;
  // Binary mode keeps bytes such as 0x0A untranslated. The temporary stream closes at the end of
  // the statement, so each seed is flushed before the next one.
  const auto save = [&](const char* name, const ScriptWriter& w) {
    std::ofstream(folder / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(w.bytes.data()),
               static_cast<std::streamsize>(w.bytes.size()));
    ++written;
  };
  // Size indices: 0 = empty, 1 = 777 bytes, 2 = two tracks of 4384, 3 = six.
  constexpr std::array<unsigned, 4> kBig = {3, 3, 3, 3};
  const Bytes small = Data(16, 5);

  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  using Gap = dorvane::fuzz::Gap;
  const Gap kQuiet = milliseconds(10);
  const Gap kFrameWait = milliseconds(5000);

  save("read_drive1_track5", ScriptWriter(0b0011, false, kBig).Arrive(kReadDrive1Track5));

  save("stat_with_slots_0_and_2", ScriptWriter(0b0101, false, kBig).Arrive(kStat0101Track5));

  // The length in the WRIT must equal the size of the data in the frame, here 16. The READ asks
  // for the same track and length, to bring back what was written.
  save("writ_good_small_frame", ScriptWriter(0b0001, false, kBig)
                                    .Arrive(Block("WRIT", DriveTrack(0, 2), 16))
                                    .Wait(milliseconds(1))
                                    .Arrive(Frame(small))
                                    .Arrive(Block("READ", DriveTrack(0, 2), 16)));

  save("writ_track2_full_length", ScriptWriter(0b0001, false, kBig)
                                      .Arrive(kWritDrive0Track2Of4384)
                                      .Arrive(Frame(Data(4384, 1))));

  // The frame in pieces with pauses far beyond the 10 ms that would drop a
  // partial block: the frame is awaited as a whole until its deadline.
  const Bytes full = Frame(Data(4384, 2));
  // The waits add up to 4990 ms, 10 ms short of the 5000 ms deadline. WaitMicros counts in units
  // of 100 microseconds here: 49700 of them are 4970 ms.
  save("writ_frame_in_pieces_before_deadline",
       ScriptWriter(0b0001, false, kBig)
           .Arrive(kWritDrive0Track2Of4384)
           .Wait(milliseconds(20))
           .Arrive(Bytes(full.begin(), full.begin() + 3))
           .WaitMicros(49700, true)  // 4970 ms
           .Arrive(Bytes(full.begin() + 3, full.end()))
           .Arrive(Block("READ", DriveTrack(0, 2), 4384)));

  // The data is handed over bare, without Frame(), because the step kind stands for a good frame;
  // adding a sum here would make it 102 bytes against the 100 announced.
  save("writ_sealed_frame", ScriptWriter(0b0001, false, {1, 0, 0, 0})
                                .Arrive(Block("WRIT", DriveTrack(0, 1), 100))
                                .Add(StepKind::kGoodFrame, Data(100, 9))
                                .Arrive(Block("READ", DriveTrack(0, 1), 100)));

  Bytes badSum = Frame(small);
  // Flips a bit in the high byte of the sum: 0x0668 becomes 0x0768, while the 16 data bytes stay
  // right.
  badSum.back() ^= 0x01;
  save("writ_frame_with_wrong_sum", ScriptWriter(0b0001, false, kBig)
                                        .Arrive(Block("WRIT", DriveTrack(0, 2), 16))
                                        .Arrive(badSum)
                                        .Arrive(Block("STAT", 0, 0)));

  // Part of the frame, then the deadline on the dot: "WSTA" 2, and what comes
  // after it starts new blocks.
  save("writ_short_frame_then_deadline_then_stat",
       ScriptWriter(0b0001, false, kBig)
           .Arrive(kWritDrive0Track2Of4384)
           .Arrive(Bytes(full.begin(), full.begin() + 1000))
           .Wait(milliseconds(4999))
           .Wait(milliseconds(1))
           .Arrive(Block("STAT", 0, 0)));

  // The rest of the frame a nanosecond before the deadline, and a whole frame
  // just after it, with no timer run in between: the late bytes are blocks.
  const Bytes smallFrame = Frame(small);
  // The 18-byte frame is cut into 5 and 13 bytes, and the wait is one nanosecond less than 5000
  // ms.
  save("writ_frame_just_in_time", ScriptWriter(0b0001, false, kBig)
                                      .Arrive(Block("WRIT", DriveTrack(0, 3), 16))
                                      .Arrive(Bytes(smallFrame.begin(), smallFrame.begin() + 5))
                                      .Wait(kFrameWait - Gap(1), true)
                                      .Arrive(Bytes(smallFrame.begin() + 5, smallFrame.end()))
                                      .Arrive(Block("READ", DriveTrack(0, 3), 16)));
  // A whole STAT goes ahead of the late frame, so bytes read as blocks start with a valid one. The
  // 28 bytes are two tens and eight over, and the closing quiet gives a partial block time to be
  // dropped.
  save("writ_frame_late_taken_as_blocks",
       ScriptWriter(0b0001, false, kBig)
           .Arrive(Block("WRIT", DriveTrack(0, 3), 16))
           .Wait(kFrameWait, true)
           .Arrive(Cat({Block("STAT", 0, 0), smallFrame}))
           .Wait(kQuiet));

  // The first names drive 3 with only bit 0 set in the mask, the second is one byte over 4384. No
  // frame follows either, since a refused WRIT awaits none.
  save("writ_refused", ScriptWriter(0b0001, false, kBig)
                           .Arrive(Block("WRIT", DriveTrack(3, 1), 4384))
                           .Arrive(Block("WRIT", DriveTrack(0, 0), 4385)));

  // Size index 1 gives drive 0 a file of 777 bytes, less than one track, so track 30 lies far past
  // its end.
  save("writ_beyond_end_extends", ScriptWriter(0b0001, false, {1, 0, 0, 0})
                                      .Arrive(Block("WRIT", DriveTrack(0, 30), 100))
                                      .Arrive(Frame(Data(100, 4)))
                                      .Arrive(Block("READ", DriveTrack(0, 30), 100)));

  // The drive unloaded, or given another file, while its frame is awaited:
  // the good frame is not written ("WSTA" 3).
  save("drive_changed_while_frame_awaited",
       ScriptWriter(0b0011, false, kBig)
           .Arrive(Block("WRIT", DriveTrack(0, 1), 16))
           .Unload(0)
           .Arrive(Frame(small))
           .Arrive(Block("WRIT", DriveTrack(1, 1), 16))
           .Load(1, 2)
           .Arrive(Frame(small))
           .Arrive(Block("STAT", 0, 0)));

  // The line lost in the middle of a frame: "WSTA" 2 at once, and what the
  // next line brings is blocks.
  save("line_closed_while_frame_awaited", ScriptWriter(0b0001, false, kBig)
                                              .Arrive(Block("WRIT", DriveTrack(0, 1), 16))
                                              .Arrive(Bytes(smallFrame.begin(), smallFrame.begin() + 7))
                                              .CloseLine()
                                              .Wait(milliseconds(1000))
                                              .Arrive(Block("STAT", 0, 0))
                                              .Arrive(Block("READ", DriveTrack(0, 1), 16)));

  // Three stray bytes push the first STAT off its ten-byte boundary. After the quiet, the same
  // STAT comes again on its own.
  save("garbage_quiet_then_stat", ScriptWriter(0b0001, false, kBig)
                                      .Arrive(Cat({Hex("FF 00 13"), Block("STAT", 0, 7)}))
                                      .Wait(kQuiet)
                                      .Arrive(Block("STAT", 0, 7)));

  const Bytes stat = Block("STAT", 0, 0);
  // The pause is 9999 microseconds, just under the limit, so the three bytes and the seven still
  // make one block.
  save("block_3_then_7_within_10ms", ScriptWriter(0b0001, false, kBig)
                                         .Arrive(Bytes(stat.begin(), stat.begin() + 3))
                                         .Wake()
                                         .Wait(kQuiet - microseconds(1))
                                         .Arrive(Bytes(stat.begin() + 3, stat.end())));

  // At exactly 10 ms the three bytes are to be dropped, so the block is sent again whole, not just
  // its last seven bytes.
  save("block_3_then_quiet_then_10", ScriptWriter(0b0001, false, kBig)
                                         .Arrive(Bytes(stat.begin(), stat.begin() + 3))
                                         .Wait(kQuiet)
                                         .Arrive(stat));

  // The quiet seen only by the next arrival, no timer having run.
  save("block_3_then_late_quiet_then_10", ScriptWriter(0b0001, false, kBig)
                                              .Arrive(Bytes(stat.begin(), stat.begin() + 3))
                                              .Wait(milliseconds(20), true)
                                              .Arrive(stat));

  // A block dribbled in one byte at a time, 9 ms apart: never quiet for 10.
  ScriptWriter dribble(0b0001, false, kBig);
  // 90 units of 100 microseconds are 9 ms. The ten bytes spread over 81 ms, so the quiet must be
  // measured from the last byte and not from the first.
  for (std::size_t i = 0; i < stat.size(); ++i)
    dribble.Arrive(Bytes(stat.begin() + static_cast<long>(i), stat.begin() + static_cast<long>(i) + 1))
        .WaitMicros(90, true);
  save("block_dribbled_9ms_apart", dribble);

  // Two whole blocks and five bytes over, which the quiet then drops. The parentheses in Bytes(5,
  // 0x53) matter: braces would give two bytes instead of five.
  save("burst_of_25_bytes",
       ScriptWriter(0b0001, false, kBig)
           .Arrive(Cat({Block("STAT", 1, 0), Block("STAT", 2, 0), Bytes(5, 0x53)}))
           .Wait(kQuiet));

  // All 40 bytes come in one arrival, so the later requests are already there when the first is
  // taken up.
  save("back_to_back_reads", ScriptWriter(0b1111, false, kBig)
                                 .Arrive(Cat({Block("READ", DriveTrack(0, 1), 4384),
                                              Block("READ", DriveTrack(1, 2), 4384),
                                              Block("STAT", 0x01FF, 2),
                                              Block("READ", DriveTrack(2, 0), 777)})));

  Bytes sumPlus0800 = kReadDrive1Track5;
  // Byte 9 is the high byte of the sum: 0x0162 becomes 0x0962, wrong only in its upper bits.
  sumPlus0800[9] += 8;
  // Drive 0 has six tracks, 0 to 5, so track 6 is the first past the end. Lengths 4383 and 4385
  // sit on either side of a full track. Block() sums the letters it is given, so "read" has a
  // correct sum and only its case is off.
  save("reads_unserved_and_dropped", ScriptWriter(0b0001, false, kBig)
                                         .Arrive(Block("READ", DriveTrack(0, 40), 0))
                                         .Arrive(Block("READ", DriveTrack(0, 6), 4384))
                                         .Arrive(Block("READ", DriveTrack(0, 6), 4383))
                                         .Arrive(Block("READ", DriveTrack(0, 0), 4385))
                                         .Arrive(Block("READ", DriveTrack(2, 0), 100))
                                         .Arrive(Block("read", DriveTrack(0, 1), 100))
                                         .Arrive(Block("WSTA", 0, 0))
                                         .Arrive(sumPlus0800));

  // The only seed that passes true as the second argument. It writes through drive 1 and reads the
  // same track through drive 0.
  save("same_file_in_two_drives", ScriptWriter(0b0011, true, {2, 0, 0, 0})
                                      .Arrive(Block("WRIT", DriveTrack(1, 1), 16))
                                      .Add(StepKind::kGoodFrame, small)
                                      .Arrive(Block("READ", DriveTrack(0, 1), 16))
                                      .Arrive(Block("STAT", 0, 0)));

  // These blocks are eight bytes, with no sum of their own. The first reads 16 bytes of drive 3,
  // track 5, the last of its six; the second writes 8 bytes to drive 2, track 1, matching the
  // Data(8, 7) that follows.
  save("sealed_blocks", ScriptWriter(0b1111, false, {0, 1, 2, 3})
                            .Add(StepKind::kSealedBlock, Hex("52 45 41 44 05 30 10 00"))
                            .Add(StepKind::kSealedBlock, Hex("57 52 49 54 01 20 08 00"))
                            .Add(StepKind::kGoodFrame, Data(8, 7))
                            .Add(StepKind::kSealedBlock, Hex("53 54 41 54 C8 01 FF FF")));

  // The 16 in the second step matches the size of small, which follows as its frame; change the
  // two together.
  save("lettered_blocks", ScriptWriter(0b0011, false, kBig)
                              .Lettered(0, DriveTrack(1, 5), 4384)
                              .Lettered(1, DriveTrack(0, 0), 16)
                              .Add(StepKind::kGoodFrame, small)
                              .Lettered(2, 0x0100, 3)
                              .Lettered(3, 0, 0));

  // 37 bytes are three tens and seven over, so the probe comes while a partial block may be
  // pending, and a valid READ follows.
  save("probe_between_garbage", ScriptWriter(0b0001, false, kBig)
                                    .Arrive(Data(37, 3))
                                    .Probe()
                                    .Arrive(kReadDrive1Track5));

  std::printf("%d seeds written to %s\n", written, folder.string().c_str());
  return 0;
}
