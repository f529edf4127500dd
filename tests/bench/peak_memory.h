#pragma once

#include <cstdio>

// The peak resident size of this process so far, in KiB, or -1 when it cannot be read.
// VmHWM belongs to the address space made by exec, unlike ru_maxrss, which would also count
// the pages a child shared with its parent between fork and exec.
inline long long OwnPeakKib() {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return -1;
  char line[256];
  long long kib = -1;
  while (std::fgets(line, sizeof line, status))
    if (std::sscanf(line, "VmHWM: %lld kB", &kib) == 1) break;
  std::fclose(status);
  return kib;
}
