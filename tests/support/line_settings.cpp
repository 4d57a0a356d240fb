#include "line_settings.h"

// The kernel's termios2 carries custom rates; its header cannot share a unit
// with <termios.h>.
#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace dorvane::testing {

LineSettings ReadLineSettings(const std::string& devicePath) {
  termios2 t{};
  const int fd = ::open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return {};
  ::ioctl(fd, TCGETS2, &t);
  ::close(fd);
  return {t.c_ospeed, t.c_cflag, t.c_iflag};
}

}  // namespace dorvane::testing
