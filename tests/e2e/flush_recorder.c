/* Preloaded (LD_PRELOAD) into the updater by disk_flushes.py: every call that waits for
 * the disk appends one line to the file that KV_FLUSH_LOG names, then goes on to the C
 * library's own function. Those calls are fsync, fdatasync, syncfs, sync, sync_file_range,
 * and a rename that takes the place of a file: ext4 first writes out the data of the file
 * renamed, so that a crash leaves the old file or the new one, never an empty one.
 *   <pid> <thread id> <call> <path of the descriptor or the name replaced, or "-">
 * A process's main thread has the thread id of its pid. Lines are short and written with
 * O_APPEND, so those of several threads and processes never interleave. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static void recordPath(const char* call, const char* target) {
  const char* out = getenv("KV_FLUSH_LOG");
  if (!out) return;
  char line[512];
  const int length = snprintf(line, sizeof line, "%d %ld %s %s\n", (int)getpid(),
                              (long)syscall(SYS_gettid), call, target);
  const int file = open(out, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (file < 0) return;
  if (length > 0) {
    const ssize_t written =
        write(file, line, (size_t)length < sizeof line ? (size_t)length : sizeof line - 1);
    (void)written;
  }
  close(file);
}

static void record(const char* call, int fd) {
  char target[400] = "-";
  if (fd >= 0) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    target[n > 0 ? n : 0] = '\0';
  }
  recordPath(call, target);
}

/* Only a file renamed over a file: a link or a folder in either place writes out nothing. */
static void recordRename(int fromDir, const char* from, int toDir, const char* to) {
  struct stat source, replaced;
  if (fstatat(toDir, to, &replaced, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(replaced.st_mode)) return;
  if (fstatat(fromDir, from, &source, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(source.st_mode)) return;
  recordPath("rename-over", to);
}

#include "preload_common.h"

int fsync(int fd) {
  record("fsync", fd);
  return NEXT(fsync)(fd);
}

int fdatasync(int fd) {
  record("fdatasync", fd);
  return NEXT(fdatasync)(fd);
}

int syncfs(int fd) {
  record("syncfs", fd);
  return NEXT(syncfs)(fd);
}

void sync(void) {
  record("sync", -1);
  NEXT(sync)();
}

int sync_file_range(int fd, off64_t offset, off64_t nbytes, unsigned int flags) {
  record("sync_file_range", fd);
  return NEXT(sync_file_range)(fd, offset, nbytes, flags);
}

int rename(const char* from, const char* to) {
  recordRename(AT_FDCWD, from, AT_FDCWD, to);
  return NEXT(rename)(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  recordRename(fromDir, from, toDir, to);
  return NEXT(renameat)(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
  if (!(flags & RENAME_NOREPLACE)) recordRename(fromDir, from, toDir, to);
  return NEXT(renameat2)(fromDir, from, toDir, to, flags);
}
