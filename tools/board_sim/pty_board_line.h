// The board's end on a pseudo-terminal: the program under test opens the
// slave by name as if it were a serial port, the board plays on the master.
// POSIX only.
#pragma once

#include <QtGlobal>

#ifdef Q_OS_UNIX

#include <memory>
#include <string>

#include "board_sim/board_line.h"
#include "drive_service/outcome.h"

namespace dorvane {

// A line over a descriptor that stays its owner's; it is switched to
// non-blocking so a far end that stops reading cannot hang a write for good.
class FdBoardLine : public BoardLine {
 public:
  explicit FdBoardLine(int fd);

  bool Write(std::span<const std::uint8_t> bytes) override;
  std::size_t ReadUntil(std::span<std::uint8_t> into, Clock::time_point deadline) override;

 private:
  int fd_;
};

// A new pseudo-terminal pair, raw (every byte value passes, no echo). The
// slave is held open for the whole run, so the master never sees a hang-up
// while the program under test opens and closes it.
class PtyBoardLine : public FdBoardLine {
 public:
  // Fails when no pair can be had.
  [[nodiscard]] static Result<std::unique_ptr<PtyBoardLine>> Create();

  // Only Create can make the key.
  class Key {
    friend class PtyBoardLine;
    Key() = default;
  };
  PtyBoardLine(Key, int master, int slave, std::string slavePath);
  ~PtyBoardLine() override;
  PtyBoardLine(const PtyBoardLine&) = delete;
  PtyBoardLine& operator=(const PtyBoardLine&) = delete;

  // "/dev/pts/7".
  [[nodiscard]] const std::string& slavePath() const { return slavePath_; }
  // "pts/7": the name below /dev, as a port box shows it.
  [[nodiscard]] std::string portName() const;

  // Throws away what we sent that nobody has read from the slave yet, so
  // tries made before the program opened it do not all get answered later.
  void DropUnread();

 private:
  int master_;
  int slave_;
  std::string slavePath_;
};

}  // namespace dorvane

#endif  // Q_OS_UNIX
