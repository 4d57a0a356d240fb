#include "line_rate.h"

// The kernel's termios2 carries custom rates; its header cannot share a unit
// with <termios.h>.
#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace dorvane::testing {

unsigned LineRateSeenByMaster(int masterFd) {
  termios2 t{};
  if (::ioctl(masterFd, TCGETS2, &t) != 0) return 0;
  return t.c_ospeed;
}

}  // namespace dorvane::testing
