// Running the event loop of a test that drives a serving session, with the
// board played on a pty's master from the same thread.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <functional>

#include "pty_pair.h"
#include "wire_bytes.h"

namespace dorvane::testing {

// Runs the event loop until done() holds or the time is up.
inline bool RunUntil(const std::function<bool()>& done, int withinMs = 3000) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > withinMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
  }
  return true;
}

inline void RunFor(int ms) {
  RunUntil([] { return false; }, ms);
}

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

}  // namespace dorvane::testing
