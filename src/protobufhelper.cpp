#include "protobufhelper.h"

#include <google/protobuf/stubs/common.h>

void initProtobuf() {
  // The generated messages and these headers come from the packaged library, so the check
  // compares the headers' version with the limits of the library that is loaded.
  GOOGLE_PROTOBUF_VERIFY_VERSION;
}

void shutdownProtobuf() { google::protobuf::ShutdownProtobufLibrary(); }
