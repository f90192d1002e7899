#pragma once

#include <cstdint>

#include "core/error.h"

namespace tovalo::platform {

// What the operating system says about this process at the moment.
struct ProcessFigures {
  uint64_t residentBytes = 0;  // resident memory
  uint64_t openFds = 0;        // open file descriptors
  uint64_t threads = 0;        // threads of the process
  double cpuSeconds = 0;       // user and system CPU time used so far
  double startTime = 0;        // when the process started, in seconds since the Unix epoch
};

// ReadProcessFigures
//
// Reads the figures of the calling process afresh. Fails where the system
// does not tell them (no /proc) with the reason.
[[nodiscard]] Result<ProcessFigures> ReadProcessFigures();

}  // namespace tovalo::platform
