// A serving session on the slave of a pseudo-terminal, opened through the
// real serial code; the test plays the board on the master from the same
// thread and runs the event loop while it waits.
#pragma once

#include <gtest/gtest.h>

#include "event_loop.h"
#include "pty_pair.h"
#include "serving/serving_session.h"
#include "temp_dir.h"
#include "wire_bytes.h"

namespace dorvane::testing {

// Runs the event loop until count bytes have come back on the pty, or the
// time is up; returns what came.
inline Bytes AnswerOn(const PtyPair& pty, std::size_t count, int withinMs = 3000) {
  Bytes out;
  RunUntil(
      [&] {
        const Bytes got = pty.TakeArrived(count - out.size());
        out.insert(out.end(), got.begin(), got.end());
        return out.size() >= count;
      },
      withinMs);
  return out;
}

// The session serves the pty from the start of each test, at 460800 baud.
class SessionOnPty : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty.ok());
    ASSERT_TRUE(session.OpenPort(pty.portName(), 460800).ok());
    pty.ReleaseSlave();
  }

  // Runs the event loop until count bytes have come back, or the time is up.
  Bytes Answer(std::size_t count, int withinMs = 3000) { return AnswerOn(pty, count, withinMs); }
  static void Pump(int ms) { RunFor(ms); }

  PtyPair pty;
  TempDir dir;
  ServingSession session;
};

}  // namespace dorvane::testing
