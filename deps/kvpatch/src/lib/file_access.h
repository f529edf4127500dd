// File access of the engine: inputs are mapped read-only and read in place, outputs are
// built in memory and written whole in one call.
#ifndef KVPATCH_FILE_ACCESS_H
#define KVPATCH_FILE_ACCESS_H

#include <cstddef>
#include <cstdint>

#include <boost/noncopyable.hpp>

#include "engine_types.h"

namespace kvpatch {

// How a mapped view will be read; passed to the system as advice only.
enum FileAccessHint : int {
  ACCESS_NORMAL = 0,
  ACCESS_SEQUENTIAL = 1,
  ACCESS_RANDOM = 2,
};

// The system's page size.
size_t PageSize();

// A read-only mapping of a file. The view stays valid until Close (or destruction), and
// the file must not change while anything reads the view.
class MappedFile : private boost::noncopyable {
 public:
  MappedFile() = default;
  // Runs Open; check IsValid afterwards.
  MappedFile(const oschar* path, uint64_t length, int hint);
  ~MappedFile() { Close(); }

  // Maps [0, length) of the file for reading (length 0: the whole file). False, logging
  // nothing and at once, for a missing or unreadable file, anything but a regular file (a
  // FIFO, a device, a folder), an empty file (which cannot be mapped) or a failed mapping;
  // also when a view already exists, which then stays as it was.
  [[nodiscard]] bool Open(const oschar* path, uint64_t length, int hint);
  // Replaces the view with [offset, offset + n) of the open file (n 0: up to the end; cut
  // at the end of the file). offset must be a multiple of PageSize().
  [[nodiscard]] bool Remap(uint64_t offset, uint64_t n);
  // Unmaps the view and closes the file; harmless when nothing is open.
  void Close();

  bool IsValid() const { return view_ != nullptr; }
  // A regular file is open, mapped or not (after a failed Open: it is empty, or its mapping
  // failed).
  bool IsOpen() const { return descriptor_ != -1; }
  const uint8_t* data() const { return view_; }
  uint64_t length() const { return view_length_; }
  uint64_t size() const { return file_size_; }
  // Unchecked: index must be below length().
  uint8_t at(uint64_t index) const { return view_[index]; }
  // Throws std::invalid_argument ("No view mapped") without a view and std::out_of_range
  // ("View is not large enough") when the index lies outside the view.
  uint8_t CheckedAt(uint64_t index) const;

 private:
  uint64_t file_size_ = 0;
  int hint_ = ACCESS_NORMAL;
  uint64_t view_length_ = 0;
  // -1 for "no descriptor": 0 is a real file when standard input was closed.
  int descriptor_ = -1;
  const uint8_t* view_ = nullptr;
};

// Writes the bytes to the file at path, creating it or replacing it. The bytes go to a
// temporary file beside the target, which is renamed over the target only once every byte
// was written and the file closed; so the target is either the complete new file or, on
// failure (false), left as it was. A file that is replaced keeps its permission bits (and
// one the caller could not write over is not replaced); a new file gets the usual ones
// (0666 less the umask). Writing to a link replaces the file it names. The target's folder
// must be writable. Length 0 writes an empty file.
[[nodiscard]] bool WriteWholeFile(const oschar* path, const uint8_t* data, size_t length);

// IsWriteWholeFileTemporary, which tells the temporary files of WriteWholeFile, is declared
// in the public header kvpatch.h.

}  // namespace kvpatch

#endif  // KVPATCH_FILE_ACCESS_H
