// Ensemble patches from hostile bytes, applied in memory to a fixed old file (see
// ensemble_fuzz_input.h for the two input modes). Nothing may crash, hang or read outside
// its bytes; every failure is one of the statuses the applier can give, a success is the
// new file its header names, and a transform list that fails leaves no patcher behind
// (a list of a few bytes a transform may name millions) while one that is taken names no
// more transforms than the old file allows.
#include <cstdint>
#include <cstdlib>

#include "crc.h"
#include "ensemble.h"
#include "ensemble_fuzz_input.h"
#include "lzmaioout.h"
#include "streams.h"

using namespace kvpatch;

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

bool KnownStatus(EngineStatus status) {
  switch (status) {
    case STATUS_OK:
    case STATUS_FAILED:
    case STATUS_BAD_MAGIC:
    case STATUS_BAD_VERSION:
    case STATUS_BAD_HEADER:
    case STATUS_CRC_MISMATCH:
    case STATUS_BAD_ELEMENT_RANGE:
    case STATUS_STREAM_ERROR:
    case STATUS_STREAM_LEFTOVER:
    case STATUS_READ_PROGRAM_FAILED:
    case STATUS_UNKNOWN_EXECUTABLE:
    case STATUS_DISASSEMBLY_FAILED:
    case STATUS_ASSEMBLE_FAILED:
    case STATUS_TRIM_FAILED: return true;
    default: return false;
  }
}

// The patch format lets a header declare up to 4 GiB of body and of rebuilt elements,
// reserved up front; a fuzzer that keeps asking for gigabytes learns nothing more, so such
// inputs are skipped.
constexpr uint32_t kMaxDeclaredSize = 64u << 20;

bool DeclaresHugeSizes(const ensemble_fuzz::Bytes& patch) {
  StreamReader reader(patch.data(), patch.size());
  EnsemblePatchApplier applier;
  if (applier.ParseHeader(&reader) != STATUS_OK) return false;
  if (applier.size_prediction() > kMaxDeclaredSize) return true;
  uint8_t property = 0;
  uint32_t declared = 0;
  return reader.Read(&property, 1) && reader.ReadVarint32(&declared) && declared > kMaxDeclaredSize;
}

// The transform list of the patch's body read on its own: nothing is made for a list that
// fails.
void CheckTransformListAlone(const ensemble_fuzz::Bytes& patch,
                             const ensemble_fuzz::Bytes& old_file) {
  StreamReader reader(patch.data(), patch.size());
  EnsemblePatchApplier applier;
  StreamWriter body;
  if (applier.ParseHeader(&reader) != STATUS_OK || !DecodeLzma2Item(&reader, &body)) return;
  StreamReaderSet set;
  (void)set.Parse(body.data(), body.size());
  (void)applier.SetBase(old_file.data(), old_file.size());
  const EngineStatus status = applier.ReadTransformList(set.stream(ENSEMBLE_STREAM_TRANSFORMS));
  Check(status == STATUS_OK || applier.patcher_count() == 0);
  Check(applier.patcher_count() <= MaxTransformCount(old_file.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ensemble_fuzz::Bytes patch;
  if (!ensemble_fuzz::PatchOf(data, size, &patch) || DeclaresHugeSizes(patch)) return 0;
  const ensemble_fuzz::Bytes& old_file = ensemble_fuzz::OldFile();

  StreamReader reader(patch.data(), patch.size());
  StreamWriter output;
  const EngineStatus status =
      ApplyEnsembleStreams(old_file.data(), old_file.size(), &reader, &output);
  Check(KnownStatus(status));
  Check(reader.Start() == patch.data() && reader.End() == patch.data() + patch.size());
  if (status == STATUS_OK) {
    EnsemblePatchApplier header;
    StreamReader again(patch.data(), patch.size());
    Check(header.ParseHeader(&again) == STATUS_OK);
    Check(ComputeCrc32(output.data(), static_cast<size_t>(output.size())) == header.target_crc());
  }
  CheckTransformListAlone(patch, old_file);
  return 0;
}
