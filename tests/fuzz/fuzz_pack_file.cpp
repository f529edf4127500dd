// The packed-file writer over any bytes: packing, with executables encoded, must succeed,
// and the packed file must unpack to the input. The writer checks its preprocessed form
// itself and falls back to the plain one, so a preprocessed form that fails that check is
// reported here too: it means that an encoded program does not come back the way it was
// stored.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log.h"
#include "lzma_file.h"
#include "lzma_file_create.h"
#include "streams.h"

using namespace kvpatch;

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

class FailedCheckSink : public korlog::LogBase {
 public:
  void WriteLine(const std::string& message, korlog::LogLevel level, const std::string&, uint64_t,
                 const std::string&, const std::string&) override {
    Check(!(level == korlog::ERROR && message == "packed file does not restore the input"));
  }
  void OnCritical() override {}
  void Notify(int) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FailedCheckSink sink;
  StreamWriter packed;
  Check(PackLzmaBuffer(data, size, &packed, true));
  StreamWriter restored;
  Check(UnpackLzmaBuffer(packed.data(), packed.size(), &restored));
  Check(restored.size() == size && (size == 0 || std::memcmp(restored.data(), data, size) == 0));
  return 0;
}
