// Real disks that run out of room, for the image file's failures: a tiny
// tmpfs (writes fail at once with ENOSPC), and an ext4 file system on a loop
// device whose backing file lies on such a tmpfs (writes are taken, and the
// sync that writes them out fails). Mounting needs root; where it cannot be
// done, ok() is false and the test skips.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "temp_dir.h"

namespace dorvane::testing {

inline bool Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A tmpfs of the given size, with a filler file that takes all its room.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(const std::filesystem::path& at, const std::string& size = "1m") : at_(at) {
    std::filesystem::create_directories(at_);
    mounted_ = Run("mount -t tmpfs -o size=" + size + " tmpfs '" + at_.string() + "'");
  }
  ~SmallTmpfs() {
    if (mounted_) Run("umount -l '" + at_.string() + "'");
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  [[nodiscard]] bool ok() const { return mounted_; }
  [[nodiscard]] const std::filesystem::path& path() const { return at_; }

  // Takes every free byte.
  void Fill() const {
    std::FILE* f = std::fopen((at_ / ".filler").c_str(), "ab");
    if (!f) return;
    static const char block[65536] = {};
    while (std::fwrite(block, 1, sizeof block, f) == sizeof block && std::fflush(f) == 0) {
    }
    std::fclose(f);
  }
  void Free() const {
    std::error_code ec;
    std::filesystem::remove(at_ / ".filler", ec);
  }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
};

// ext4 on a loop device backed by a sparse file on a SmallTmpfs: once the
// tmpfs is full, what is written to new blocks is taken into the cache and
// lost when it is written out, which the sync reports.
class LoopDisk {
 public:
  explicit LoopDisk(const std::filesystem::path& at) : backing_(at / "backing", "4m"), fs_(at / "fs") {
    if (!backing_.ok()) return;
    const std::string file = (backing_.path() / "disk").string();
    std::filesystem::create_directories(fs_);
    if (!Run("truncate -s 16M '" + file + "'") || !Run("mkfs.ext4 -q -F '" + file + "'")) return;
    std::FILE* p = ::popen(("losetup -f --show '" + file + "' 2>/dev/null").c_str(), "r");
    if (!p) return;
    char name[64] = {};
    if (std::fgets(name, sizeof name, p)) device_ = name;
    ::pclose(p);
    while (!device_.empty() && (device_.back() == '\n')) device_.pop_back();
    if (device_.empty()) return;
    mounted_ = Run("mount '" + device_ + "' '" + fs_.string() + "'");
  }
  ~LoopDisk() {
    // Lazily, so that a file still open on it cannot keep the mount; the
    // loop device then goes once the file system lets it go.
    if (mounted_) Run("umount -l '" + fs_.string() + "'");
    if (!device_.empty()) Run("losetup -d '" + device_ + "'");
  }
  LoopDisk(const LoopDisk&) = delete;
  LoopDisk& operator=(const LoopDisk&) = delete;

  [[nodiscard]] bool ok() const { return mounted_; }
  // The mounted file system.
  [[nodiscard]] const std::filesystem::path& path() const { return fs_; }
  // The loop device itself: a block device of 16 MiB.
  [[nodiscard]] const std::string& device() const { return device_; }
  // After this, blocks not yet written out cannot be.
  void Fill() const { backing_.Fill(); }
  void Free() const { backing_.Free(); }

 private:
  SmallTmpfs backing_;
  std::filesystem::path fs_;
  std::string device_;
  bool mounted_ = false;
};

}  // namespace dorvane::testing
