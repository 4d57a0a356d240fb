#pragma once

#include <string>

namespace dorvane::testing {

// The line settings that the terminal driver holds for a device, read past
// the program under test.
struct LineSettings {
  unsigned speed = 0;  // bits per second, custom rates included
  unsigned cflag = 0, iflag = 0;
};
LineSettings ReadLineSettings(const std::string& devicePath);

}  // namespace dorvane::testing
