/* Preloaded (LD_PRELOAD) into the updater by hostile_area.py: the folder that
 * KV_NORMALISING_DIR names, and everything below it, behave as a folder of a volume that takes
 * the composed and the decomposed Unicode spelling of a name as one entry, as macOS volumes
 * do. Every path below the folder is turned into its composed form before the call, so both
 * spellings reach one entry, which the folder lists in the composed form.
 *
 * It knows only the characters the hostile table's names use: 'e' and 'E' followed by the
 * combining acute accent (U+0301), which become U+00E9 and U+00C9. Any other character is
 * left as it is.
 *
 * It covers the calls the updater makes with a path: open, fopen, creat, the stat family,
 * access, mkdir, rmdir, unlink, rename, link, symlink, readlink, realpath, opendir, chmod,
 * truncate and utimensat, each in its forms relative to a descriptor. A path counts as below
 * the folder when its absolute form, its "." and ".." components taken away by their text,
 * lies there. Without KV_NORMALISING_DIR nothing changes. */
#define _GNU_SOURCE
#include <dirent.h>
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

/* The decomposed sequences this stand-in knows, in UTF-8, and their composed forms. */
static const struct {
  const char* decomposed;
  const char* composed;
} kForms[] = {{"e\xcc\x81", "\xc3\xa9"}, {"E\xcc\x81", "\xc3\x89"}};

static int hasDecomposed(const char* path) {
  for (size_t i = 0; i < sizeof kForms / sizeof kForms[0]; ++i)
    if (strstr(path, kForms[i].decomposed)) return 1;
  return 0;
}

/* The absolute path without "." and ".." components and doubled separators, in place. */
static void clean(char* path) {
  char* out = path;
  const char* in = path;
  while (*in) {
    while (*in == '/') ++in;
    const char* end = strchrnul(in, '/');
    const size_t n = (size_t)(end - in);
    if (n == 1 && in[0] == '.') {
    } else if (n == 2 && in[0] == '.' && in[1] == '.') {
      while (out > path && *--out != '/') {
      }
    } else if (n > 0) {
      *out++ = '/';
      memmove(out, in, n);
      out += n;
    }
    in = end;
  }
  if (out == path) *out++ = '/';
  *out = '\0';
}

static int below(int dirFd, const char* path) {
  const char* folder = getenv("KV_NORMALISING_DIR");
  if (!folder || !*folder) return 0;
  char top[PATH_MAX], full[PATH_MAX * 2];
  if (snprintf(top, sizeof top, "%s", folder) >= (int)sizeof top) return 0;
  clean(top);
  if (!absolute(dirFd, path, full, sizeof full)) return 0;
  clean(full);
  const size_t n = strlen(top);
  return strncmp(full, top, n) == 0 && (full[n] == '/' || full[n] == '\0' || n == 1);
}

/* path in the composed form when it lies below the folder (in buffer), else path itself. */
static const char* composed(int dirFd, const char* path, char* buffer, size_t size) {
  if (!path || !hasDecomposed(path) || strlen(path) >= size || !below(dirFd, path)) return path;
  char* out = buffer;
  for (const char* in = path; *in;) {
    size_t i = 0;
    for (; i < sizeof kForms / sizeof kForms[0]; ++i) {
      const size_t n = strlen(kForms[i].decomposed);
      if (strncmp(in, kForms[i].decomposed, n) == 0) {
        const size_t m = strlen(kForms[i].composed);
        memcpy(out, kForms[i].composed, m);
        out += m;
        in += n;
        break;
      }
    }
    if (i == sizeof kForms / sizeof kForms[0]) *out++ = *in++;
  }
  *out = '\0';
  return buffer;
}

#define PATH1(dirFd, path)     \
  char path##Buffer[PATH_MAX]; \
  path = composed(dirFd, path, path##Buffer, sizeof path##Buffer)

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeOf(flags, args);
  va_end(args);
  PATH1(AT_FDCWD, path);
  return NEXT(open)(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeOf(flags, args);
  va_end(args);
  PATH1(AT_FDCWD, path);
  return NEXT(open64)(path, flags, mode);
}

int openat(int dirFd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeOf(flags, args);
  va_end(args);
  PATH1(dirFd, path);
  return NEXT(openat)(dirFd, path, flags, mode);
}

int openat64(int dirFd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeOf(flags, args);
  va_end(args);
  PATH1(dirFd, path);
  return NEXT(openat64)(dirFd, path, flags, mode);
}

/* The checked forms that _FORTIFY_SOURCE calls when it cannot see the flags. */
int __open_2(const char* path, int flags) {
  PATH1(AT_FDCWD, path);
  return NEXT(__open_2)(path, flags);
}

int __open64_2(const char* path, int flags) {
  PATH1(AT_FDCWD, path);
  return NEXT(__open64_2)(path, flags);
}

int __openat_2(int dirFd, const char* path, int flags) {
  PATH1(dirFd, path);
  return NEXT(__openat_2)(dirFd, path, flags);
}

int __openat64_2(int dirFd, const char* path, int flags) {
  PATH1(dirFd, path);
  return NEXT(__openat64_2)(dirFd, path, flags);
}

int creat(const char* path, mode_t mode) {
  PATH1(AT_FDCWD, path);
  return NEXT(creat)(path, mode);
}

int creat64(const char* path, mode_t mode) {
  PATH1(AT_FDCWD, path);
  return NEXT(creat64)(path, mode);
}

FILE* fopen(const char* path, const char* mode) {
  PATH1(AT_FDCWD, path);
  return NEXT(fopen)(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
  PATH1(AT_FDCWD, path);
  return NEXT(fopen64)(path, mode);
}

int stat(const char* path, struct stat* buffer) {
  PATH1(AT_FDCWD, path);
  return NEXT(stat)(path, buffer);
}

int stat64(const char* path, struct stat64* buffer) {
  PATH1(AT_FDCWD, path);
  return NEXT(stat64)(path, buffer);
}

int lstat(const char* path, struct stat* buffer) {
  PATH1(AT_FDCWD, path);
  return NEXT(lstat)(path, buffer);
}

int lstat64(const char* path, struct stat64* buffer) {
  PATH1(AT_FDCWD, path);
  return NEXT(lstat64)(path, buffer);
}

int fstatat(int dirFd, const char* path, struct stat* buffer, int flags) {
  PATH1(dirFd, path);
  return NEXT(fstatat)(dirFd, path, buffer, flags);
}

int fstatat64(int dirFd, const char* path, struct stat64* buffer, int flags) {
  PATH1(dirFd, path);
  return NEXT(fstatat64)(dirFd, path, buffer, flags);
}

int statx(int dirFd, const char* path, int flags, unsigned int mask, struct statx* buffer) {
  PATH1(dirFd, path);
  return NEXT(statx)(dirFd, path, flags, mask, buffer);
}

int access(const char* path, int mode) {
  PATH1(AT_FDCWD, path);
  return NEXT(access)(path, mode);
}

int faccessat(int dirFd, const char* path, int mode, int flags) {
  PATH1(dirFd, path);
  return NEXT(faccessat)(dirFd, path, mode, flags);
}

int euidaccess(const char* path, int mode) {
  PATH1(AT_FDCWD, path);
  return NEXT(euidaccess)(path, mode);
}

int mkdir(const char* path, mode_t mode) {
  PATH1(AT_FDCWD, path);
  return NEXT(mkdir)(path, mode);
}

int mkdirat(int dirFd, const char* path, mode_t mode) {
  PATH1(dirFd, path);
  return NEXT(mkdirat)(dirFd, path, mode);
}

int rmdir(const char* path) {
  PATH1(AT_FDCWD, path);
  return NEXT(rmdir)(path);
}

int unlink(const char* path) {
  PATH1(AT_FDCWD, path);
  return NEXT(unlink)(path);
}

int unlinkat(int dirFd, const char* path, int flags) {
  PATH1(dirFd, path);
  return NEXT(unlinkat)(dirFd, path, flags);
}

int rename(const char* from, const char* to) {
  PATH1(AT_FDCWD, from);
  PATH1(AT_FDCWD, to);
  return NEXT(rename)(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  PATH1(fromDir, from);
  PATH1(toDir, to);
  return NEXT(renameat)(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
  PATH1(fromDir, from);
  PATH1(toDir, to);
  return NEXT(renameat2)(fromDir, from, toDir, to, flags);
}

int link(const char* from, const char* to) {
  PATH1(AT_FDCWD, from);
  PATH1(AT_FDCWD, to);
  return NEXT(link)(from, to);
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  PATH1(fromDir, from);
  PATH1(toDir, to);
  return NEXT(linkat)(fromDir, from, toDir, to, flags);
}

int symlink(const char* target, const char* path) {
  PATH1(AT_FDCWD, path);
  return NEXT(symlink)(target, path);
}

int symlinkat(const char* target, int dirFd, const char* path) {
  PATH1(dirFd, path);
  return NEXT(symlinkat)(target, dirFd, path);
}

ssize_t readlink(const char* path, char* buffer, size_t size) {
  PATH1(AT_FDCWD, path);
  return NEXT(readlink)(path, buffer, size);
}

ssize_t readlinkat(int dirFd, const char* path, char* buffer, size_t size) {
  PATH1(dirFd, path);
  return NEXT(readlinkat)(dirFd, path, buffer, size);
}

char* realpath(const char* path, char* resolved) {
  PATH1(AT_FDCWD, path);
  return NEXT(realpath)(path, resolved);
}

DIR* opendir(const char* path) {
  PATH1(AT_FDCWD, path);
  return NEXT(opendir)(path);
}

int chmod(const char* path, mode_t mode) {
  PATH1(AT_FDCWD, path);
  return NEXT(chmod)(path, mode);
}

int fchmodat(int dirFd, const char* path, mode_t mode, int flags) {
  PATH1(dirFd, path);
  return NEXT(fchmodat)(dirFd, path, mode, flags);
}

int truncate(const char* path, off_t length) {
  PATH1(AT_FDCWD, path);
  return NEXT(truncate)(path, length);
}

int truncate64(const char* path, off64_t length) {
  PATH1(AT_FDCWD, path);
  return NEXT(truncate64)(path, length);
}

int utimensat(int dirFd, const char* path, const struct timespec times[2], int flags) {
  PATH1(dirFd, path);
  return NEXT(utimensat)(dirFd, path, times, flags);
}
