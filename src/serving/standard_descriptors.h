// Descriptors 0, 1 and 2 made valid before a program opens anything.
#pragma once

namespace dorvane {

// Opens /dev/null on each of stdin, stdout and stderr that is closed. Started
// with them closed, a program's first files would take their numbers, and
// its log would go into its own stop pipe or an image. Call first in main().
// Nothing to do on Windows.
void EnsureStandardDescriptors();

}  // namespace dorvane
