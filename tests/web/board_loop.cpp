#include "board_loop.h"

#include <algorithm>
#include <thread>

#include "board_sim/board_client.h"
#include "board_sim/pty_board_line.h"
#include "temp_dir.h"

namespace dorvane::testing {

BoardOnPty::BoardOnPty() {
  Result<std::unique_ptr<PtyBoardLine>> created = PtyBoardLine::Create();
  if (created.ok())
    line_ = std::move(created).value();
  else
    error_ = created.error();
}
BoardOnPty::~BoardOnPty() = default;

std::string BoardOnPty::portName() const { return line_->portName(); }

bool BoardOnPty::AwaitServer(std::chrono::milliseconds bound) {
  BoardClient board(*line_);
  return board.AwaitAnswer(bound, [this] { line_->DropUnread(); });
}

BoardTally BoardOnPty::Run(const BoardLoop& loop, std::vector<std::uint8_t>& model,
                           const std::atomic<bool>* stop) {
  BoardClient board(*line_);
  BoardTally t;
  std::vector<std::uint8_t> track(loop.trackLength);
  const auto at = [&](int n) { return model.begin() + static_cast<long>(n * loop.trackLength); };
  for (int i = 0; i < loop.exchanges && !(stop && *stop); ++i) {
    const int n = (i * 37) % loop.tracks;
    if (loop.writeEvery > 0 && i % loop.writeEvery == loop.writeEvery - 1) {
      const std::vector<std::uint8_t> data = Pattern(loop.trackLength, static_cast<unsigned>(i));
      ++t.writes;
      if (!board.WriteTrack(loop.drive, n, data).ok()) ++t.failures;
      std::copy(data.begin(), data.end(), at(n));
    } else {
      const BoardExchange e = board.ReadTrack(loop.drive, n, track);
      ++t.reads;
      t.lastTrack = n;
      if (!e.ok())
        ++t.failures;
      else if (!std::equal(track.begin(), track.end(), at(n)))
        ++t.mismatches;
    }
    if (loop.gap.count() > 0) std::this_thread::sleep_for(loop.gap);
  }
  return t;
}

}  // namespace dorvane::testing
