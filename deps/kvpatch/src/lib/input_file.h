// An input file of the engine, read whole.
#ifndef KVPATCH_INPUT_FILE_H_
#define KVPATCH_INPUT_FILE_H_

#include <cstdint>

#include <boost/noncopyable.hpp>

#include "engine_types.h"
#include "file_access.h"

namespace kvpatch {

// The whole file, mapped for reading. A regular file that can be read but is empty cannot
// be mapped; it is data all the same, and reads as zero bytes (data() is then null).
class InputFile : private boost::noncopyable {
 public:
  // False, logging nothing, when the file is missing, cannot be opened for reading (empty
  // or not), is no regular file, or cannot be mapped.
  [[nodiscard]] bool Open(const oschar* path, int hint);
  void Close() { file_.Close(); }

  const uint8_t* data() const { return file_.data(); }
  uint64_t length() const { return file_.length(); }

 private:
  MappedFile file_;
};

}  // namespace kvpatch

#endif  // KVPATCH_INPUT_FILE_H_
