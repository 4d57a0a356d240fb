// A fresh folder for one test's real files, removed afterwards.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace dorvane::testing {

class TempDir {
 public:
  // Below the system's temporary folder, or below base (a tmpfs, say).
  explicit TempDir(const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
    std::random_device rd;
    path_ = base / ("dorvane-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_, error_);
  }
  ~TempDir() {
    if (kept_) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // Whether the folder could be made.
  [[nodiscard]] bool ok() const { return !error_; }
  // Keeps the folder past this object, for an owner that removes it itself.
  [[nodiscard]] std::filesystem::path Release() {
    kept_ = true;
    return path_;
  }

  // Writes a file of the given bytes and returns its full path as UTF-8.
  std::string File(const std::string& name, const std::vector<std::uint8_t>& contents) const {
    const auto p = path_ / name;
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(contents.data()),
               static_cast<std::streamsize>(contents.size()));
    return p.string();
  }

 private:
  std::filesystem::path path_;
  std::error_code error_;
  bool kept_ = false;
};

inline std::vector<std::uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Bytes whose value tells their offset, so a misplaced track shows.
inline std::vector<std::uint8_t> Pattern(std::size_t size, unsigned seed = 0) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i)
    out[i] = static_cast<std::uint8_t>((i * 7 + i / 251 + seed) & 0xFF);
  return out;
}

}  // namespace dorvane::testing
