/* Preloaded (LD_PRELOAD) into the updater by hostile_area.py: a slow disk. Each removal of a
 * file or folder below the folder that KV_SLOW_DIR names (unlink, unlinkat, rmdir) waits
 * KV_SLOW_MS milliseconds (default 200) before it is made, as on a busy or failing disk;
 * with KV_SLOW_UNTIL set, it waits instead until the file that it names exists, as on a disk
 * that answers only when the test says so (or never). With KV_SLOW_PROGRAM set, only in the
 * process that runs that program (the installed updater, say), not in the programs it
 * starts. Without KV_SLOW_DIR nothing changes. Preloaded by the start-up test of the end's
 * bounded wait for the thread pool too. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "preload_common.h"

static int thisProgram(void) {
  const char* program = getenv("KV_SLOW_PROGRAM");
  if (!program || !*program) return 1;
  char wanted[PATH_MAX], self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0 || !realpath(program, wanted)) return 0;
  self[n] = '\0';
  return strcmp(self, wanted) == 0;
}

/* Waits when the entry at path lies below the slow folder. */
static void slowDown(int dirFd, const char* path) {
  const char* folder = getenv("KV_SLOW_DIR");
  if (!folder || !*folder || !path || !*path || !thisProgram()) return;
  char full[PATH_MAX * 2];
  if (!absolute(dirFd, path, full, sizeof full)) return;
  const size_t n = strlen(folder);
  if (strncmp(full, folder, n) != 0 || (full[n] != '/' && full[n] != '\0')) return;
  const char* until = getenv("KV_SLOW_UNTIL");
  if (until && *until) {
    const struct timespec step = {0, 10 * 1000 * 1000};
    while (access(until, F_OK) != 0) nanosleep(&step, NULL);
    return;
  }
  const char* ms = getenv("KV_SLOW_MS");
  const long wait = ms && *ms ? atol(ms) : 200;
  struct timespec left = {wait / 1000, (wait % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

int unlink(const char* path) {
  slowDown(AT_FDCWD, path);
  return NEXT(unlink)(path);
}

int unlinkat(int dirFd, const char* path, int flags) {
  slowDown(dirFd, path);
  return NEXT(unlinkat)(dirFd, path, flags);
}

int rmdir(const char* path) {
  slowDown(AT_FDCWD, path);
  return NEXT(rmdir)(path);
}
