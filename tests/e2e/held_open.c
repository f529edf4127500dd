/* Preloaded (LD_PRELOAD) into the updater by the start-up test of two starts at an entry of
 * the lock's name that neither may open: it holds the second start between the open that
 * failed and whatever the updater does next, so that the test can play the first start
 * meanwhile. KV_HELD_OPEN names the file. An open of it fails with EACCES when a regular
 * file stands there whose owner may not read it, as it does for a user (root would open it
 * through any permission bits). The first open of it that fails, for that or any other
 * reason, makes the file KV_HELD_OPEN_GO + ".held" and returns only once the file
 * KV_HELD_OPEN_GO exists (at most ten minutes), with the open's own error. Other files, and
 * every file while KV_HELD_OPEN is unset, open as usual. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "preload_common.h"

static int g_held = 0;

static int isHeldFile(const char* path) {
  const char* file = getenv("KV_HELD_OPEN");
  char full[PATH_MAX * 2];
  return file && *file && path && *path && absolute(AT_FDCWD, path, full, sizeof full) &&
         strcmp(full, file) == 0;
}

/* A regular file there that its owner may not read. */
static int unreadable(const char* path) {
  struct stat info;
  return lstat(path, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & S_IRUSR) == 0;
}

static void holdAfterFailure(void) {
  const char* go = getenv("KV_HELD_OPEN_GO");
  if (g_held || !go || !*go) return;
  g_held = 1;
  char held[PATH_MAX];
  if (snprintf(held, sizeof held, "%s.held", go) >= (int)sizeof held) return;
  const int fd = NEXT(open)(held, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
  const struct timespec step = {0, 10 * 1000 * 1000};
  for (int i = 0; i < 60 * 1000 && access(go, F_OK) != 0; ++i) nanosleep(&step, NULL);
}

/* The call of the next library in line, held once it has failed. */
static int opened(int fd) {
  if (fd < 0) {
    const int error = errno;
    holdAfterFailure();
    errno = error;
  }
  return fd;
}

static int refused(void) {
  errno = EACCES;
  return opened(-1);
}

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeOf(flags, args);
  va_end(args);
  if (!isHeldFile(path)) return NEXT(open)(path, flags, mode);
  if (unreadable(path)) return refused();
  return opened(NEXT(open)(path, flags, mode));
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeOf(flags, args);
  va_end(args);
  if (!isHeldFile(path)) return NEXT(open64)(path, flags, mode);
  if (unreadable(path)) return refused();
  return opened(NEXT(open64)(path, flags, mode));
}

/* The checked forms that _FORTIFY_SOURCE calls when it cannot see the flags. */
int __open_2(const char* path, int flags) {
  if (!isHeldFile(path)) return NEXT(__open_2)(path, flags);
  if (unreadable(path)) return refused();
  return opened(NEXT(__open_2)(path, flags));
}

int __open64_2(const char* path, int flags) {
  if (!isHeldFile(path)) return NEXT(__open64_2)(path, flags);
  if (unreadable(path)) return refused();
  return opened(NEXT(__open64_2)(path, flags));
}
