// A scripted serial line for driving the command server without a port or
// real time. Bytes "arrive" into an input buffer as the operating system's
// would; a read under the track-wait setting also gets the bytes scripted to
// arrive within its 5000 ms, and bytes scripted for after the wait arrive once
// it has returned. Every write and time-out switch is recorded in order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "drive_service/serial_link.h"

namespace dorvane::testing {

using Bytes = std::vector<std::uint8_t>;

struct LinkEvent {
  enum class Kind { kWrite, kTimeouts };
  Kind kind;
  Bytes bytes;                                          // for kWrite
  LinkTimeouts timeouts = LinkTimeouts::pollTimeouts;  // for kTimeouts

  bool operator==(const LinkEvent&) const = default;
};

inline LinkEvent Wrote(Bytes bytes) { return {LinkEvent::Kind::kWrite, std::move(bytes)}; }
inline LinkEvent Switched(LinkTimeouts t) { return {LinkEvent::Kind::kTimeouts, {}, t}; }

class FakeSerialLink : public SerialLink {
 public:
  void Arrive(std::span<const std::uint8_t> bytes) { Append(input_, bytes); }
  void ArriveDuringTrackWait(std::span<const std::uint8_t> bytes) { Append(duringWait_, bytes); }
  void ArriveAfterTrackWait(std::span<const std::uint8_t> bytes) { Append(afterWait_, bytes); }

  std::size_t Read(std::span<std::uint8_t> into) override {
    const bool waiting = timeouts_ == LinkTimeouts::trackWaitTimeouts;
    if (waiting) Move(duringWait_, input_);
    const std::size_t n = std::min(into.size(), input_.size());
    std::copy_n(input_.begin(), n, into.begin());
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(n));
    if (waiting) Move(afterWait_, input_);  // late bytes: after the wait
    return n;
  }

  void Write(std::span<const std::uint8_t> bytes) override {
    bytesWritten += bytes.size();
    if (record) events.push_back(Wrote(Bytes(bytes.begin(), bytes.end())));
  }

  void SetTimeouts(LinkTimeouts timeouts) override {
    timeouts_ = timeouts;
    if (record) events.push_back(Switched(timeouts));
  }

  [[nodiscard]] LinkTimeouts timeouts() const { return timeouts_; }
  [[nodiscard]] std::size_t pending() const { return input_.size(); }

  // Only the writes, in order.
  [[nodiscard]] std::vector<Bytes> writes() const {
    std::vector<Bytes> out;
    for (const auto& e : events)
      if (e.kind == LinkEvent::Kind::kWrite) out.push_back(e.bytes);
    return out;
  }

  std::vector<LinkEvent> events;
  std::size_t bytesWritten = 0;
  bool record = true;  // benchmarks turn recording off to measure the server alone

 private:
  static void Append(std::deque<std::uint8_t>& to, std::span<const std::uint8_t> bytes) {
    to.insert(to.end(), bytes.begin(), bytes.end());
  }
  static void Move(std::deque<std::uint8_t>& from, std::deque<std::uint8_t>& to) {
    to.insert(to.end(), from.begin(), from.end());
    from.clear();
  }

  LinkTimeouts timeouts_ = LinkTimeouts::pollTimeouts;
  std::deque<std::uint8_t> input_, duringWait_, afterWait_;
};

// "52 45 41 44" -> bytes; spaces are ignored.
inline Bytes Hex(const std::string& text) {
  Bytes out;
  std::string digits;
  for (char c : text)
    if (c != ' ') digits += c;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace dorvane::testing
