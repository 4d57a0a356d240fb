// What the UART shim has done in this process, for tests that want to know
// their line was shaped. The shim defines dorvane_uart_counters; a test finds
// it at run time, so nothing links against the shim.
#pragma once

#include <stdint.h>

extern "C" {

struct DorvaneUartCounters {
  uint64_t bytes;    // written to shaped lines
  uint64_t partial;  // writes cut short by the buffer
  uint64_t full;     // EAGAIN for a full buffer
  uint64_t refused;  // EAGAIN by refuse=N
  uint64_t held;     // poll and ppoll calls that held POLLOUT back
  int shaping;       // DORVANE_UART was given
};

void dorvane_uart_counters(DorvaneUartCounters* out);
}

#include <dlfcn.h>

#include <optional>

namespace dorvane::testing {

// The counters, or nothing when the shim is not loaded.
inline std::optional<DorvaneUartCounters> UartShimCounters() {
  using Fn = void (*)(DorvaneUartCounters*);
  const auto fn = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, "dorvane_uart_counters"));
  if (!fn) return std::nullopt;
  DorvaneUartCounters counters{};
  fn(&counters);
  return counters;
}

}  // namespace dorvane::testing
