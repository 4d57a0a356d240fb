// The board's side for the web tests: a pseudo-terminal whose slave the
// session opens, and a loop of track reads and writes checked against a
// model of the image.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace dorvane {
class PtyBoardLine;
}

namespace dorvane::testing {

struct BoardTally {
  int reads = 0;
  int writes = 0;
  int mismatches = 0;  // a frame that is not the model's track
  int failures = 0;    // a time-out, a bad frame, a refused or failed write
  int lastTrack = -1;  // of the last read
};

struct BoardLoop {
  int drive = 1;
  std::size_t trackLength = 4384;
  int tracks = 80;
  int exchanges = 400;      // at most this many
  int writeEvery = 0;       // every n-th exchange writes the track; 0: never
  std::chrono::milliseconds gap{0};  // between exchanges
};

// A pseudo-terminal whose slave the session opens; the board plays on it.
class BoardOnPty {
 public:
  BoardOnPty();
  ~BoardOnPty();
  [[nodiscard]] bool ok() const { return line_ != nullptr; }
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] std::string portName() const;

  // Blocks: call from a thread of its own while the session is served.
  bool AwaitServer(std::chrono::milliseconds bound);
  // Reads (and writes, keeping model in step) tracks of one drive until the
  // count is done or stop is set. Blocks likewise.
  BoardTally Run(const BoardLoop& loop, std::vector<std::uint8_t>& model,
                 const std::atomic<bool>* stop = nullptr);

 private:
  std::string error_;
  std::unique_ptr<PtyBoardLine> line_;
};

}  // namespace dorvane::testing
