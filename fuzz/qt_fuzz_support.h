// For the targets over Qt parsers: a folder of their own for the files they
// read, on a tmpfs where there is one (the folder in DORVANE_FUZZ_DIR, or
// /dev/shm), made once per process and removed at its end.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "temp_dir.h"

namespace dorvane::fuzz {

inline const std::filesystem::path& WorkFolder() {
  static const dorvane::testing::TempDir dir = [] {
    if (const char* at = std::getenv("DORVANE_FUZZ_DIR"); at && *at) return dorvane::testing::TempDir(at);
    if (std::filesystem::is_directory("/dev/shm")) return dorvane::testing::TempDir("/dev/shm");
    return dorvane::testing::TempDir();
  }();
  return dir.path();
}

// A finding: says what broke and stops the run, for libFuzzer to keep the
// input.
[[noreturn]] inline void Broken(const std::string& what) {
  std::fprintf(stderr, "broken: %s\n", what.c_str());
  std::abort();
}

}  // namespace dorvane::fuzz
