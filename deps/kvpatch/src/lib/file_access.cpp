#include "file_access.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvpatch {

size_t PageSize() {
  const long size = sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<size_t>(size) : 4096;
}

namespace {

int AdviceFor(int hint) {
  static const int kAdvice[] = {MADV_NORMAL, MADV_SEQUENTIAL, MADV_RANDOM};
  return hint >= 0 && hint < 3 ? kAdvice[hint] : MADV_NORMAL;
}

}  // namespace

// MappedFile -----------------------------------------------------------------------------

MappedFile::MappedFile(const oschar* path, uint64_t length, int hint) {
  (void)Open(path, length, hint);
}

bool MappedFile::Open(const oschar* path, uint64_t length, int hint) {
  if (view_ != nullptr) return false;
  Close();  // a descriptor left by an earlier failed open
  hint_ = hint;
  // Close-on-exec: the updater starts other programs, which have no business with our
  // inputs. Without O_NONBLOCK a FIFO would hold the call in open() until some writer came
  // along, which may be never; for a regular file the flag changes nothing. O_NOCTTY keeps
  // a terminal named as input from becoming ours.
  descriptor_ = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (descriptor_ == -1) return false;
  struct stat info;
  // Only a regular file holds the bytes it says; a FIFO or a device is no input. Closed at
  // once, so that an open descriptor after a failure always means a regular file that is
  // empty or could not be mapped.
  if (::fstat(descriptor_, &info) != 0 || !S_ISREG(info.st_mode)) {
    Close();
    return false;
  }
  file_size_ = static_cast<uint64_t>(info.st_size);
  return Remap(0, length);
}

bool MappedFile::Remap(uint64_t offset, uint64_t n) {
  if (descriptor_ == -1) return false;
  if (n == 0) n = file_size_;
  if (view_ != nullptr) {
    ::munmap(const_cast<uint8_t*>(view_), static_cast<size_t>(view_length_));
    view_ = nullptr;
    view_length_ = 0;
  }
  if (offset > file_size_) return false;
  if (n > file_size_ - offset) n = file_size_ - offset;
  if (n == 0 || n > SIZE_MAX || offset > static_cast<uint64_t>(LLONG_MAX)) return false;

  void* view = ::mmap(nullptr, static_cast<size_t>(n), PROT_READ, MAP_SHARED, descriptor_,
                      static_cast<off_t>(offset));
  if (view == MAP_FAILED) return false;
  view_ = static_cast<const uint8_t*>(view);
  view_length_ = n;
  // Only advice: a refusal changes nothing about what the view holds.
  (void)::madvise(view, static_cast<size_t>(n), AdviceFor(hint_));
  return true;
}

void MappedFile::Close() {
  file_size_ = 0;
  if (view_ != nullptr) {
    ::munmap(const_cast<uint8_t*>(view_), static_cast<size_t>(view_length_));
    view_ = nullptr;
  }
  view_length_ = 0;
  if (descriptor_ != -1) {
    ::close(descriptor_);
    descriptor_ = -1;
  }
}

uint8_t MappedFile::CheckedAt(uint64_t index) const {
  if (view_ == nullptr) throw std::invalid_argument("No view mapped");
  // Against the view, not the file: a partial view ends before the file does.
  if (index >= view_length_) throw std::out_of_range("View is not large enough");
  return view_[index];
}

// WriteWholeFile -------------------------------------------------------------------------

namespace {

// Removes the temporary file unless it was committed.
struct TemporaryFile {
  std::string path;
  int descriptor = -1;
  bool committed = false;
  ~TemporaryFile() {
    if (descriptor != -1) ::close(descriptor);
    if (!path.empty() && !committed) ::unlink(path.c_str());
  }
};

// A hidden name of its own in the target's folder, so the rename stays within one file
// system, and short, so a target whose name is already near the limit still gets one.
bool CreateTemporaryBeside(const std::string& target, TemporaryFile* file) {
  static std::atomic<uint64_t> counter{0};
  const size_t slash = target.rfind('/');
  const std::string folder =
      slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  const uint64_t seed =
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The form IsWriteWholeFileTemporary knows.
    char name[64];
    std::snprintf(name, sizeof name, ".kv%ld.%llx.part", static_cast<long>(::getpid()),
                  static_cast<unsigned long long>(seed + counter.fetch_add(1)));
    std::string candidate = folder + name;
    // 0666 and the umask: the mode a file created by the usual means would get.
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd != -1) {
      file->path = std::move(candidate);
      file->descriptor = fd;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

bool WriteAll(int fd, const uint8_t* data, size_t length) {
  while (length > 0) {
    const ssize_t written = ::write(fd, data, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

bool WriteWholeFile(const oschar* path, const uint8_t* data, size_t length) {
  if (path == nullptr || *path == '\0') return false;
  std::string target(path);

  // Writing through a link that exists replaces the file it points at, as opening the
  // link for writing would, and keeps the link.
  struct stat info;
  if (::lstat(target.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    if (char* resolved = ::realpath(target.c_str(), nullptr)) {
      target = resolved;
      std::free(resolved);
    }
  }

  // A file being replaced keeps its permission bits, as writing over it would; and one
  // that could not be written over is not replaced either.
  const bool replacing = ::stat(target.c_str(), &info) == 0 && S_ISREG(info.st_mode);
  if (replacing && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return false;

  TemporaryFile temporary;
  if (!CreateTemporaryBeside(target, &temporary)) return false;
  if (replacing && ::fchmod(temporary.descriptor, info.st_mode & 07777) != 0) return false;
  if (!WriteAll(temporary.descriptor, data, length)) return false;
  const int descriptor = temporary.descriptor;
  temporary.descriptor = -1;
  if (::close(descriptor) != 0) return false;
  if (::rename(temporary.path.c_str(), target.c_str()) != 0) return false;
  temporary.committed = true;
  return true;
}

bool IsWriteWholeFileTemporary(const oschar* name) {
  if (name == nullptr) return false;
  const std::string text(name);
  const std::string prefix = ".kv";
  const std::string suffix = ".part";
  if (text.size() <= prefix.size() + suffix.size() || text.compare(0, prefix.size(), prefix) != 0 ||
      text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  // <decimal digits>.<hexadecimal digits>, both parts non-empty.
  const std::string middle =
      text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
  const size_t dot = middle.find('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == middle.size()) return false;
  for (size_t i = 0; i < middle.size(); ++i) {
    const char c = middle[i];
    const bool digit = c >= '0' && c <= '9';
    if (i < dot && !digit) return false;
    if (i > dot && !digit && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

}  // namespace kvpatch
