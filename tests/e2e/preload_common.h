/* What the libraries that the end-to-end drivers preload into the updater (LD_PRELOAD) share:
 * the next definition of a call they wrap, a path made absolute the way the call takes it, and
 * the mode argument of open. Included after _GNU_SOURCE is defined. */
#ifndef KV_PRELOAD_COMMON_H
#define KV_PRELOAD_COMMON_H

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/types.h>
#include <unistd.h>

/* The definition of a call that this library wraps, as the next library in line has it. */
#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

/* path, made absolute against dirFd (or the working folder), into out; 0 when it does not fit
 * or the folder of dirFd cannot be named. */
static inline int absolute(int dirFd, const char* path, char* out, size_t size) {
  if (path[0] == '/') return snprintf(out, size, "%s", path) < (int)size;
  char base[PATH_MAX];
  if (dirFd == AT_FDCWD) {
    if (!getcwd(base, sizeof base)) return 0;
  } else {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirFd);
    /* The next readlink: a library may wrap readlink too. */
    const ssize_t n = NEXT(readlink)(link, base, sizeof base - 1);
    if (n <= 0) return 0;
    base[n] = '\0';
  }
  return snprintf(out, size, "%s/%s", base, path) < (int)size;
}

/* The mode argument of open and openat: there only when the flags create a file. */
static inline mode_t modeOf(int flags, va_list args) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(args, int) : 0;
}

#endif
