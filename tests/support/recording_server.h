// The command server driven directly: a clock that moves only when the test
// says so, and a line and an owner that record what the server does.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <span>
#include <vector>

#include "drive_service/command_server.h"
#include "drive_service/drive_table.h"
#include "wire_bytes.h"

namespace dorvane::testing {

struct Indication {
  int drive, headLoad, track;
  bool operator==(const Indication&) const = default;
};

// Every Send, in order, as the bytes handed over.
class RecordingLine : public LineOutput {
 public:
  void Send(std::span<const std::uint8_t> bytes) override { sent.emplace_back(bytes.begin(), bytes.end()); }
  std::vector<Bytes> sent;
};

class RecordingEvents : public ServerEvents {
 public:
  void UpdateIndicators(int drive, int headLoad, int track) override {
    indications.push_back({drive, headLoad, track});
  }
  void Served(const Exchange& exchange) override { exchanges.push_back(exchange); }

  std::vector<Indication> indications;
  std::vector<Exchange> exchanges;
};

// A drive table, the server and its recorders on a fake clock.
class ServerRig {
 public:
  // Any fixed moment; the server only ever compares times.
  static constexpr Clock::time_point kStart{std::chrono::hours(1)};

  // The bytes arrive now. Returns what the server sent meanwhile.
  std::vector<Bytes> Arrive(std::span<const std::uint8_t> bytes) {
    const std::size_t before = line.sent.size();
    server.Received(bytes, now);
    return SentSince(before);
  }

  // Time passes with nothing arriving. The server is woken at each of its
  // deadlines on the way, as the session's timer wakes it, and at the end.
  // Returns what it sent meanwhile.
  std::vector<Bytes> Wait(Clock::duration d) {
    const std::size_t before = line.sent.size();
    const Clock::time_point until = now + d;
    while (const auto next = server.NextDeadline()) {
      if (*next > until) break;
      if (*next > now) now = *next;
      server.TimePassed(now);
      if (server.NextDeadline() == next) {
        ADD_FAILURE() << "a deadline that has passed is still pending";
        break;
      }
    }
    now = until;
    server.TimePassed(now);
    return SentSince(before);
  }

  [[nodiscard]] std::chrono::milliseconds SinceStart(Clock::time_point t) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - kStart);
  }

  DriveTable drives;
  RecordingLine line;
  RecordingEvents events;
  CommandServer server{drives, line, events};
  Clock::time_point now = kStart;

 private:
  std::vector<Bytes> SentSince(std::size_t before) const {
    return {line.sent.begin() + static_cast<std::ptrdiff_t>(before), line.sent.end()};
  }
};

}  // namespace dorvane::testing
