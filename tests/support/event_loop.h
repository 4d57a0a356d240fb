// Running this thread's Qt event loop while a test waits: the one way core,
// window and web tests wait for something to happen.
#pragma once

#include <QCoreApplication>
#include <chrono>
#include <functional>
#include <future>
#include <utility>

namespace dorvane::testing {

// Runs the event loop until done() holds or the time is up; whether it held.
inline bool RunUntil(const std::function<bool()>& done,
                     std::chrono::milliseconds within = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
  }
  return true;
}
inline bool RunUntil(const std::function<bool()>& done, int withinMs) {
  return RunUntil(done, std::chrono::milliseconds(withinMs));
}

// Runs the event loop for a while with nothing to wait for.
inline void RunFor(std::chrono::milliseconds time) {
  RunUntil([] { return false; }, time);
}
inline void RunFor(int ms) { RunFor(std::chrono::milliseconds(ms)); }

// Runs part on a thread of its own while this thread runs the event loop,
// for at most bound; part's result.
template <typename F>
auto WhileRunning(F&& part, std::chrono::milliseconds bound = std::chrono::seconds(60)) {
  auto done = std::async(std::launch::async, std::forward<F>(part));
  RunUntil([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, bound);
  return done.get();
}

}  // namespace dorvane::testing
