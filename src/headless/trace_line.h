// One line of dorvane-serve's trace: a block served or dropped, as a person
// reads it when a board misbehaves.
//
//   14:02:11.532 READ drive 1 track 5 length 4384: frame of 4386 bytes, 0.31 ms
//   14:02:11.700 WRIT drive 1 track 2 length 4384: go-ahead, WSTA 0 written, 95.64 ms
//   14:02:12.105 STAT drive 1 track 5: STAT mask 0x0005, 0.07 ms
//   14:02:12.300 READ drive 3 track 0 length 4384: silent, empty drive, 0.01 ms
//
//   14:02:12.410 READ drive 1 track 6 length 4384: frame of 4386 bytes, never sent: the line was lost
//
// The time is the wall clock when the block's first byte came; the round trip
// runs from that byte to the answer taken by the line's driver (or the drop):
// for a "WRIT" it holds the frame's way in, for a "READ" the wait for room in
// a full line but not the frame's way along the wire.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>

#include "drive_service/command_server.h"

namespace dorvane {

// Room for the longest line the format makes.
inline constexpr std::size_t kTraceLineSize = 160;

// Writes the line, ending in '\n', into out and returns its length. Allocates
// nothing. firstByte is the wall-clock time of exchange.began.
std::size_t FormatTraceLine(const Exchange& exchange, std::chrono::system_clock::time_point firstByte,
                            std::span<char, kTraceLineSize> out);

}  // namespace dorvane
