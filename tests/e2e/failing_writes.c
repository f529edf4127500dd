/* Preloaded (LD_PRELOAD) into the updater by hostile_area.py: the writes of the files that
 * KV_FAIL_FILES names (base names, separated by commas) fail as a full or broken disk makes
 * them fail, in the way KV_FAIL_MODE says:
 *   enospc  every write fails with ENOSPC: the disk is full;
 *   short   the first write of each such file takes its first 8 bytes, every later write
 *           fails with ENOSPC: the disk fills up while the file is written;
 *   drop    every write reports all its bytes written and writes none: a file system that
 *           loses what it is given;
 *   close   writes go through, and closing the file reports EIO, as a network file system
 *           does when it could not store what it was given (the descriptor is closed).
 * Every other file, and every file while neither variable is set, is written as usual. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "preload_common.h"

enum { kMaxFd = 4096 };
/* Which descriptors have had their first write (short mode); cleared when one is closed. */
static unsigned char g_written[kMaxFd];

/* Whether fd is open on a file that KV_FAIL_FILES names. */
static int failing(int fd) {
  const char* names = getenv("KV_FAIL_FILES");
  if (fd < 0 || !names || !*names || !getenv("KV_FAIL_MODE")) return 0;
  char link[64];
  char target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return 0;
  target[n] = '\0';
  const char* base = strrchr(target, '/');
  base = base ? base + 1 : target;
  const size_t length = strlen(base);
  for (const char* name = names; *name;) {
    const char* end = strchr(name, ',');
    const size_t size = end ? (size_t)(end - name) : strlen(name);
    if (size == length && strncmp(name, base, size) == 0) return 1;
    if (!end) break;
    name = end + 1;
  }
  return 0;
}

static int mode_is(const char* mode) {
  const char* set = getenv("KV_FAIL_MODE");
  return set && strcmp(set, mode) == 0;
}

ssize_t write(int fd, const void* buffer, size_t count) {
  if (count == 0 || !failing(fd)) return NEXT(write)(fd, buffer, count);
  if (mode_is("drop")) return (ssize_t)count;
  if (mode_is("short") && fd < kMaxFd && !g_written[fd]) {
    g_written[fd] = 1;
    const size_t taken = count < 8 ? count / 2 : 8;
    if (taken > 0) return NEXT(write)(fd, buffer, taken);
  }
  if (mode_is("close")) return NEXT(write)(fd, buffer, count);
  errno = ENOSPC;
  return -1;
}

int close(int fd) {
  const int fails = mode_is("close") && failing(fd);
  if (fd >= 0 && fd < kMaxFd) g_written[fd] = 0;
  const int result = NEXT(close)(fd);
  if (result == 0 && fails) {
    errno = EIO;
    return -1;
  }
  return result;
}
