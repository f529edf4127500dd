#include "input_file.h"

#include <sys/stat.h>

namespace kvpatch {

bool InputFile::Open(const oschar* path, int hint) {
  if (file_.Open(path, 0, hint)) return true;
  struct stat info;
  return ::stat(path, &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0;
}

}  // namespace kvpatch
