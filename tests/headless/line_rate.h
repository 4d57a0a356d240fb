#pragma once

namespace dorvane::testing {

// The rate the program has set on a pseudo-terminal, read on its master
// (which reports the slave's settings), custom rates included; 0 on failure.
unsigned LineRateSeenByMaster(int masterFd);

}  // namespace dorvane::testing
