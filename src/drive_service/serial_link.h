// How the command server reaches the serial line. The real port implements it
// over QSerialPort; tests use a scripted fake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace dorvane {

enum class LinkTimeouts {
  // A read returns at once with what has arrived, possibly nothing.
  pollTimeouts,
  // A read returns when every byte asked for is there, or 5000 ms after it
  // began with what arrived by then.
  trackWaitTimeouts,
};

class SerialLink {
 public:
  virtual ~SerialLink() = default;
  // Reads up to into.size() bytes under the time-out setting in force. No
  // port, a failed or a vanished port: 0.
  virtual std::size_t Read(std::span<std::uint8_t> into) = 0;
  // Returns when the system has taken every byte; failures go unnoticed.
  virtual void Write(std::span<const std::uint8_t> bytes) = 0;
  virtual void SetTimeouts(LinkTimeouts timeouts) = 0;
};

}  // namespace dorvane
