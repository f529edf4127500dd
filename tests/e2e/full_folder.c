/* Preloaded (LD_PRELOAD) into the updater by the start-up tests of a full temporary folder:
 * KV_FULL_DIR names a folder in which no new file can be made, as on a file system with no
 * room left. An open that would make a file directly in it (O_CREAT of a name that is not
 * there, or O_TMPFILE) fails with ENOSPC, and so does a link that would give a file a name
 * there; files that are there open as usual, and so does everything below its subfolders and
 * every file elsewhere. Folders are made as usual.
 *
 * With KV_FULL_KILL set, such files are made, and the process kills itself (SIGKILL) as soon
 * as one has a name in the folder (at its open, or at the link that names a file opened with
 * O_TMPFILE), once it has opened a file named update.ini: a start killed while it reads a
 * record. While KV_FULL_DIR is unset every call is left alone. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "preload_common.h"

static int g_recordOpened = 0;

static int isRecord(const char* path) {
  const char* base = strrchr(path, '/');
  return strcmp(base ? base + 1 : path, "update.ini") == 0;
}

/* Whether folder is the full folder. */
static int isFullFolder(const char* folder) {
  const char* full = getenv("KV_FULL_DIR");
  char realFolder[PATH_MAX];
  char realFull[PATH_MAX];
  return full && *full && realpath(folder, realFolder) && realpath(full, realFull) &&
         strcmp(realFolder, realFull) == 0;
}

/* Whether path (against dirFd) is a name that is not there, directly in the full folder. */
static int isNewNameInFullFolder(int dirFd, const char* path) {
  char whole[PATH_MAX * 2];
  if (!path || !absolute(dirFd, path, whole, sizeof whole)) return 0;
  struct stat entry;
  if (fstatat(AT_FDCWD, whole, &entry, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return 0;
  char* slash = strrchr(whole, '/');
  if (!slash) return 0;
  *slash = '\0';
  return isFullFolder(*whole ? whole : "/");
}

/* Whether this open would make a new file directly in the full folder. */
static int makesFileInFullFolder(int dirFd, const char* path, int flags) {
  if (!getenv("KV_FULL_DIR") || !path) return 0;
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    char whole[PATH_MAX * 2];
    return absolute(dirFd, path, whole, sizeof whole) && isFullFolder(whole);
  }
  return (flags & O_CREAT) && isNewNameInFullFolder(dirFd, path);
}

/* What an open of path comes to before the next library's call: 1 to refuse it (errno set),
 * 2 to make the file and be killed after, 0 to leave it alone. */
static int decide(int dirFd, const char* path, int flags) {
  if (!getenv("KV_FULL_DIR") || !path) return 0;
  if (isRecord(path)) g_recordOpened = 1;
  if (!makesFileInFullFolder(dirFd, path, flags)) return 0;
  if (!getenv("KV_FULL_KILL")) {
    errno = ENOSPC;
    return 1;
  }
  return g_recordOpened && (flags & O_TMPFILE) != O_TMPFILE ? 2 : 0;
}

static int made(int fd, int decision) {
  if (fd >= 0 && decision == 2) kill(getpid(), SIGKILL);
  return fd;
}

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeOf(flags, args);
  va_end(args);
  const int decision = decide(AT_FDCWD, path, flags);
  return decision == 1 ? -1 : made(NEXT(open)(path, flags, mode), decision);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeOf(flags, args);
  va_end(args);
  const int decision = decide(AT_FDCWD, path, flags);
  return decision == 1 ? -1 : made(NEXT(open64)(path, flags, mode), decision);
}

int openat(int dirFd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeOf(flags, args);
  va_end(args);
  const int decision = decide(dirFd, path, flags);
  return decision == 1 ? -1 : made(NEXT(openat)(dirFd, path, flags, mode), decision);
}

int openat64(int dirFd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeOf(flags, args);
  va_end(args);
  const int decision = decide(dirFd, path, flags);
  return decision == 1 ? -1 : made(NEXT(openat64)(dirFd, path, flags, mode), decision);
}

int creat(const char* path, mode_t mode) { return open(path, O_CREAT | O_WRONLY | O_TRUNC, mode); }

int creat64(const char* path, mode_t mode) {
  return open64(path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

/* A link that names a file in the full folder. */
static int named(int result) {
  if (result == 0 && g_recordOpened && getenv("KV_FULL_KILL")) kill(getpid(), SIGKILL);
  return result;
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  if (!getenv("KV_FULL_DIR") || !isNewNameInFullFolder(toDir, to))
    return NEXT(linkat)(fromDir, from, toDir, to, flags);
  if (!getenv("KV_FULL_KILL")) {
    errno = ENOSPC;
    return -1;
  }
  return named(NEXT(linkat)(fromDir, from, toDir, to, flags));
}

int link(const char* from, const char* to) {
  if (!getenv("KV_FULL_DIR") || !isNewNameInFullFolder(AT_FDCWD, to)) return NEXT(link)(from, to);
  if (!getenv("KV_FULL_KILL")) {
    errno = ENOSPC;
    return -1;
  }
  return named(NEXT(link)(from, to));
}

/* The checked forms that _FORTIFY_SOURCE calls when it cannot see the flags: they never make
 * a file, but may open a record. */
int __open_2(const char* path, int flags) {
  decide(AT_FDCWD, path, flags & ~O_CREAT);
  return NEXT(__open_2)(path, flags);
}

int __open64_2(const char* path, int flags) {
  decide(AT_FDCWD, path, flags & ~O_CREAT);
  return NEXT(__open64_2)(path, flags);
}
