/* Preloaded (LD_PRELOAD) into the updater by hostile_area.py: the folder that KV_READONLY_DIR
 * names, and everything below it, behave as a folder the user cannot write, for root too (who
 * would write through any permission bits). Every call that would create, change, rename or
 * remove an entry there fails with EACCES, as it would for a user without write access:
 * opening a file for writing or creating it, mkdir, rmdir, unlink, rename (from or to),
 * link, symlink, chmod, truncate, utimes, and the access test for writing. Reading goes on
 * as before. An entry counts as below the folder when the folder that holds it (links
 * followed) lies there; a file opened, changed or tested also when the file itself (links
 * followed) does. Relative paths are taken from the working folder or the descriptor they
 * are relative to. With KV_READONLY_OWN_FILES set (not empty), the files there are the user's
 * own: their mode may still be changed (chmod, fchmodat), as the owner of a file may in a
 * folder he cannot write. Without KV_READONLY_DIR nothing changes. */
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
#include <sys/time.h>
#include <unistd.h>

#include "preload_common.h"

static int inside(const char* resolved, const char* top) {
  const size_t n = strlen(top);
  return strncmp(resolved, top, n) == 0 && (resolved[n] == '/' || resolved[n] == '\0');
}

/* The folder that holds the entry at path lies below the read-only folder (an entry there
 * cannot be made, renamed or removed). */
static int deniedEntry(int dirFd, const char* path) {
  const char* folder = getenv("KV_READONLY_DIR");
  if (!folder || !*folder || !path || !*path) return 0;
  char top[PATH_MAX], full[PATH_MAX * 2], resolved[PATH_MAX];
  if (!realpath(folder, top) || !absolute(dirFd, path, full, sizeof full)) return 0;
  size_t length = strlen(full);
  while (length > 1 && full[length - 1] == '/') full[--length] = '\0';
  char* slash = strrchr(full, '/');
  if (!slash) return 0;
  if (slash == full) return inside("/", top);
  *slash = '\0';
  return realpath(full, resolved) && inside(resolved, top);
}

/* The same, or the file at path (links followed) lies below it (it cannot be written). */
static int denied(int dirFd, const char* path) {
  if (deniedEntry(dirFd, path)) return 1;
  const char* folder = getenv("KV_READONLY_DIR");
  if (!folder || !*folder || !path || !*path) return 0;
  char top[PATH_MAX], full[PATH_MAX * 2], resolved[PATH_MAX];
  if (!realpath(folder, top) || !absolute(dirFd, path, full, sizeof full)) return 0;
  return realpath(full, resolved) && inside(resolved, top);
}

static int refuse(void) {
  errno = EACCES;
  return -1;
}

static int writes(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0; }

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeOf(flags, args);
  va_end(args);
  if (writes(flags) && denied(AT_FDCWD, path)) return refuse();
  return NEXT(open)(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeOf(flags, args);
  va_end(args);
  if (writes(flags) && denied(AT_FDCWD, path)) return refuse();
  return NEXT(open64)(path, flags, mode);
}

int openat(int dirFd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeOf(flags, args);
  va_end(args);
  if (writes(flags) && denied(dirFd, path)) return refuse();
  return NEXT(openat)(dirFd, path, flags, mode);
}

int openat64(int dirFd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeOf(flags, args);
  va_end(args);
  if (writes(flags) && denied(dirFd, path)) return refuse();
  return NEXT(openat64)(dirFd, path, flags, mode);
}

/* The checked forms that _FORTIFY_SOURCE calls when it cannot see the flags. */
int __open_2(const char* path, int flags) {
  if (writes(flags) && denied(AT_FDCWD, path)) return refuse();
  return NEXT(__open_2)(path, flags);
}

int __open64_2(const char* path, int flags) {
  if (writes(flags) && denied(AT_FDCWD, path)) return refuse();
  return NEXT(__open64_2)(path, flags);
}

int __openat_2(int dirFd, const char* path, int flags) {
  if (writes(flags) && denied(dirFd, path)) return refuse();
  return NEXT(__openat_2)(dirFd, path, flags);
}

int __openat64_2(int dirFd, const char* path, int flags) {
  if (writes(flags) && denied(dirFd, path)) return refuse();
  return NEXT(__openat64_2)(dirFd, path, flags);
}

int creat(const char* path, mode_t mode) {
  if (denied(AT_FDCWD, path)) return refuse();
  return NEXT(creat)(path, mode);
}

int creat64(const char* path, mode_t mode) {
  if (denied(AT_FDCWD, path)) return refuse();
  return NEXT(creat64)(path, mode);
}

/* The C library opens fopen's file without going through open. */
static int writesMode(const char* mode) { return mode && strpbrk(mode, "wa+") != NULL; }

FILE* fopen(const char* path, const char* mode) {
  if (writesMode(mode) && denied(AT_FDCWD, path)) {
    errno = EACCES;
    return NULL;
  }
  return NEXT(fopen)(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
  if (writesMode(mode) && denied(AT_FDCWD, path)) {
    errno = EACCES;
    return NULL;
  }
  return NEXT(fopen64)(path, mode);
}

int mkdir(const char* path, mode_t mode) {
  if (deniedEntry(AT_FDCWD, path)) return refuse();
  return NEXT(mkdir)(path, mode);
}

int mkdirat(int dirFd, const char* path, mode_t mode) {
  if (deniedEntry(dirFd, path)) return refuse();
  return NEXT(mkdirat)(dirFd, path, mode);
}

int rmdir(const char* path) {
  if (deniedEntry(AT_FDCWD, path)) return refuse();
  return NEXT(rmdir)(path);
}

int unlink(const char* path) {
  if (deniedEntry(AT_FDCWD, path)) return refuse();
  return NEXT(unlink)(path);
}

int unlinkat(int dirFd, const char* path, int flags) {
  if (deniedEntry(dirFd, path)) return refuse();
  return NEXT(unlinkat)(dirFd, path, flags);
}

int rename(const char* from, const char* to) {
  if (deniedEntry(AT_FDCWD, from) || deniedEntry(AT_FDCWD, to)) return refuse();
  return NEXT(rename)(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  if (deniedEntry(fromDir, from) || deniedEntry(toDir, to)) return refuse();
  return NEXT(renameat)(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
  if (deniedEntry(fromDir, from) || deniedEntry(toDir, to)) return refuse();
  return NEXT(renameat2)(fromDir, from, toDir, to, flags);
}

int link(const char* from, const char* to) {
  if (deniedEntry(AT_FDCWD, to)) return refuse();
  return NEXT(link)(from, to);
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  if (deniedEntry(toDir, to)) return refuse();
  return NEXT(linkat)(fromDir, from, toDir, to, flags);
}

int symlink(const char* target, const char* path) {
  if (deniedEntry(AT_FDCWD, path)) return refuse();
  return NEXT(symlink)(target, path);
}

int symlinkat(const char* target, int dirFd, const char* path) {
  if (deniedEntry(dirFd, path)) return refuse();
  return NEXT(symlinkat)(target, dirFd, path);
}

static int ownFiles(void) {
  const char* own = getenv("KV_READONLY_OWN_FILES");
  return own && *own;
}

int chmod(const char* path, mode_t mode) {
  if (!ownFiles() && denied(AT_FDCWD, path)) return refuse();
  return NEXT(chmod)(path, mode);
}

int fchmodat(int dirFd, const char* path, mode_t mode, int flags) {
  if (!ownFiles() && denied(dirFd, path)) return refuse();
  return NEXT(fchmodat)(dirFd, path, mode, flags);
}

int truncate(const char* path, off_t length) {
  if (denied(AT_FDCWD, path)) return refuse();
  return NEXT(truncate)(path, length);
}

int truncate64(const char* path, off64_t length) {
  if (denied(AT_FDCWD, path)) return refuse();
  return NEXT(truncate64)(path, length);
}

int utimensat(int dirFd, const char* path, const struct timespec times[2], int flags) {
  if (denied(dirFd, path)) return refuse();
  return NEXT(utimensat)(dirFd, path, times, flags);
}

int utimes(const char* path, const struct timeval times[2]) {
  if (denied(AT_FDCWD, path)) return refuse();
  return NEXT(utimes)(path, times);
}

int access(const char* path, int mode) {
  if ((mode & W_OK) && denied(AT_FDCWD, path)) return refuse();
  return NEXT(access)(path, mode);
}

int faccessat(int dirFd, const char* path, int mode, int flags) {
  if ((mode & W_OK) && denied(dirFd, path)) return refuse();
  return NEXT(faccessat)(dirFd, path, mode, flags);
}

int euidaccess(const char* path, int mode) {
  if ((mode & W_OK) && denied(AT_FDCWD, path)) return refuse();
  return NEXT(euidaccess)(path, mode);
}
