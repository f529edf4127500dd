// The protocol-buffers library's start-up check and its shutdown at exit.
#pragma once

// Checks that the library the program runs with accepts the headers it was built with; on a
// mismatch the library itself ends the process.
void initProtobuf();
void shutdownProtobuf();
