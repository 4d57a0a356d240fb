// A pseudo-terminal pair standing in for the board's serial line: the program
// opens the slave by name through the real serial code, the test plays the
// board on the master with real bytes.
#pragma once

#include <QString>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace dorvane::testing {

class PtyPair {
 public:
  PtyPair() {
    int slave = -1;
    char name[256] = {};
    if (::openpty(&master_, &slave, name, nullptr, nullptr) != 0) return;
    termios raw{};
    ::tcgetattr(master_, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(master_, TCSANOW, &raw);
    slavePath_ = name;
    // Keep the slave side alive only until the program opens it: a pty with
    // no slave open reports hang-up to the master.
    slaveKeepAlive_ = slave;
  }
  ~PtyPair() {
    CloseMaster();
    if (slaveKeepAlive_ >= 0) ::close(slaveKeepAlive_);
  }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  [[nodiscard]] bool ok() const { return master_ >= 0; }
  [[nodiscard]] const std::string& slavePath() const { return slavePath_; }
  // The name below /dev, as the port box shows it: "pts/3".
  [[nodiscard]] QString portName() const {
    return QString::fromStdString(slavePath_.substr(std::string("/dev/").size()));
  }
  [[nodiscard]] int master() const { return master_; }

  void ReleaseSlave() {
    if (slaveKeepAlive_ >= 0) ::close(slaveKeepAlive_);
    slaveKeepAlive_ = -1;
  }
  void CloseMaster() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

  void Send(const std::vector<std::uint8_t>& bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  // What has arrived by now, up to max bytes; never waits.
  std::vector<std::uint8_t> TakeArrived(std::size_t max) const {
    std::vector<std::uint8_t> out;
    while (out.size() < max) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) break;
      std::uint8_t buf[8192];
      const ssize_t n = ::read(master_, buf, std::min(sizeof buf, max - out.size()));
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }

  // Reads until count bytes have come or the time is up.
  std::vector<std::uint8_t> Receive(std::size_t count, std::chrono::milliseconds within) const {
    std::vector<std::uint8_t> out;
    const auto end = std::chrono::steady_clock::now() + within;
    while (out.size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      if (!(p.revents & POLLIN)) break;
      std::uint8_t buf[8192];
      const ssize_t n = ::read(master_, buf, std::min(sizeof buf, count - out.size()));
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }

 private:
  int master_ = -1;
  int slaveKeepAlive_ = -1;
  std::string slavePath_;
};

// A name that stays while the line behind it changes, as /dev/serial/by-id
// gives a USB adapter: a symbolic link, which the program is given by its
// absolute path.
class PortLink {
 public:
  explicit PortLink(std::filesystem::path at) : at_(std::move(at)) {}
  ~PortLink() { Remove(); }
  PortLink(const PortLink&) = delete;
  PortLink& operator=(const PortLink&) = delete;

  // Points the name at the pty's slave, in one step: the name is never
  // missing on the way.
  void PointAt(const PtyPair& pty) {
    const std::filesystem::path next = at_.string() + ".next";
    std::filesystem::remove(next);
    std::filesystem::create_symlink(pty.slavePath(), next);
    std::filesystem::rename(next, at_);
  }
  void Remove() {
    std::error_code ec;
    std::filesystem::remove(at_, ec);
  }

  [[nodiscard]] QString portName() const { return QString::fromStdString(at_.string()); }

 private:
  std::filesystem::path at_;
};

}  // namespace dorvane::testing
