#include "input_file.h"

namespace kvpatch {

bool InputFile::Open(const oschar* path, int hint) {
  if (file_.Open(path, 0, hint)) return true;
  // An empty file cannot be mapped, but it was opened for reading: zero bytes of data. One
  // that could not be opened is no input, however small.
  return file_.IsOpen() && file_.size() == 0;
}

}  // namespace kvpatch
