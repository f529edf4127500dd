// Linked into every test program: settings that must hold before anything else runs.
#include <cstdlib>

extern "C" {
// Tests of allocation failure need a failed allocation to return null instead of
// aborting, and leaks must fail the test run. The leak check of this toolchain (GCC 12's
// runtime on glibc 2.36) takes a size for a dynamic TLS block of a library loaded later
// from the bytes in front of it, and its scan then dies ("Tracer caught signal 11") and ends
// the program with 1; it hit the updater's exit after a fatal box, depending on how many
// lines it had logged. Without following __tls_get_addr the check scans static TLS only.
const char* __asan_default_options() {
  return "allocator_may_return_null=1:detect_leaks=1:intercept_tls_get_addr=0";
}
const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }
// Qt 5's offscreen platform plugin never frees its screen; that is not ours to fix.
const char* __lsan_default_suppressions() { return "leak:libqoffscreen.so\n"; }
const char* __tsan_default_options() { return "allocator_may_return_null=1:halt_on_error=1"; }
}

namespace {
// Tests run headless; a test that wants a real display sets the variable itself.
struct HeadlessByDefault {
  HeadlessByDefault() { setenv("QT_QPA_PLATFORM", "offscreen", 0); }
} g_headless;
}  // namespace
