#pragma once

// The memory of the test process itself, read from /proc/self, for tests that bound what a piece
// of work costs.

namespace tolvek::testing {

// A field of /proc/self/status ("VmRSS", "VmHWM", "VmSize"; with or without its colon) in KiB,
// or -1 when it cannot be read.
long status_kib(char const* field);

// Starts a new peak: VmHWM becomes the present resident size. False where the kernel does not
// let the peak be reset.
bool reset_peak();

} // namespace tolvek::testing
