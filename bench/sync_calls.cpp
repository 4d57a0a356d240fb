// The syncs of image files (".dsk") made by a contender, counted; with
// DORVANE_BENCH_NO_SYNC set in its environment they return at once having
// done nothing, so that the benchmark can show what syncing written tracks
// adds to a round trip. The program's own calls bind to these definitions
// when it is linked into the benchmark; other files' syncs (Qt's lock file
// for the port) go through untouched and uncounted.
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <string>
#include <string_view>

#include "contenders.h"

namespace {

std::atomic<unsigned long long> imageSyncs{0};

bool SkipImageSyncs() {
  static const bool skip = std::getenv("DORVANE_BENCH_NO_SYNC") != nullptr;
  return skip;
}

bool IsImage(int fd) {
  std::array<char, 4096> target{};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size() - 1);
  return n > 4 && std::string_view(target.data(), static_cast<std::size_t>(n)).ends_with(".dsk");
}

// True when the call is to be made.
bool Count(int fd) {
  if (!IsImage(fd)) return true;
  ++imageSyncs;
  return !SkipImageSyncs();
}

}  // namespace

extern "C" int fsync(int fd) {
  return Count(fd) ? static_cast<int>(::syscall(SYS_fsync, fd)) : 0;
}

extern "C" int fdatasync(int fd) {
  return Count(fd) ? static_cast<int>(::syscall(SYS_fdatasync, fd)) : 0;
}

namespace dorvane::bench {
unsigned long long SyncCalls() { return imageSyncs.load(); }
}  // namespace dorvane::bench
