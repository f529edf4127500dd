// Starts an application bundle, the job the platform's "open" command does elsewhere:
//   kv_open <folder>/<Name>.app
// runs the program that <folder>/<Name>.app/Contents/Info.plist names as CFBundleExecutable,
// in Contents/MacOS, or Contents/MacOS/<Name> when there is no Info.plist or it names none.
// The program runs detached (in a session of its own), with no arguments and the
// environment inherited, and kv_open returns at once.
//
// When KV_OPEN_RECORD names a file, two lines per program are appended to it:
//   started <pid> <program path>
//   exited <pid> <exit code>       (or: exited <pid> signal <number>)
// The second comes from a small watcher process that waits for the program and so
// outlives kv_open's own return.
//
// When KV_OPEN_HOLD names a file that exists, kv_open first appends
//   holding <its own pid> <program path>
// and starts the program only once that file is gone (at most ten minutes later): a launcher
// that takes its time, as launchd may, for the tests of what happens meanwhile.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string bundleName(const std::string& bundle) {
  const std::string::size_type slash = bundle.rfind('/');
  std::string name = slash == std::string::npos ? bundle : bundle.substr(slash + 1);
  const std::string suffix = ".app";
  if (name.size() > suffix.size() &&
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
    name.resize(name.size() - suffix.size());
  }
  return name;
}

bool readWhole(const std::string& path, std::string* text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  ssize_t got = 0;
  // An Info.plist is small; a huge one is no property list of ours.
  while ((got = ::read(fd, buffer, sizeof(buffer))) > 0 && text->size() < (1u << 20)) {
    text->append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return got >= 0;
}

void skipBlanks(const std::string& text, std::string::size_type* at) {
  while (*at < text.size() && std::strchr(" \t\r\n", text[*at]) != nullptr) ++*at;
}

// The XML character entities a property list writer uses.
std::string decodeEntities(const std::string& text) {
  static const struct {
    const char* entity;
    char character;
  } kEntities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  for (std::string::size_type i = 0; i < text.size();) {
    bool replaced = false;
    for (const auto& e : kEntities) {
      const size_t length = std::strlen(e.entity);
      if (text.compare(i, length, e.entity) == 0) {
        out += e.character;
        i += length;
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

// The CFBundleExecutable of an XML property list, or empty when it names none that is a
// plain file name (a name with a "/" could lead out of Contents/MacOS).
std::string plistExecutable(const std::string& plist) {
  const std::string key = "<key>CFBundleExecutable</key>";
  std::string::size_type at = plist.find(key);
  if (at == std::string::npos) return std::string();
  at += key.size();
  skipBlanks(plist, &at);
  const std::string open = "<string>";
  const std::string close = "</string>";
  if (plist.compare(at, open.size(), open) != 0) return std::string();
  at += open.size();
  const std::string::size_type end = plist.find(close, at);
  if (end == std::string::npos) return std::string();
  const std::string name = decodeEntities(plist.substr(at, end - at));
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return std::string();
  }
  return name;
}

std::string executableOf(const std::string& bundle) {
  std::string name;
  std::string plist;
  if (readWhole(bundle + "/Contents/Info.plist", &plist)) name = plistExecutable(plist);
  if (name.empty()) name = bundleName(bundle);
  return bundle + "/Contents/MacOS/" + name;
}

void record(const std::string& line) {
  const char* path = std::getenv("KV_OPEN_RECORD");
  if (!path || !*path) return;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = line + "\n";
  // One write per line, so lines of programs ending at the same time do not interleave.
  if (::write(fd, text.data(), text.size()) < 0) {
    // Nothing to do: the record is only for whoever asked for it.
  }
  ::close(fd);
}

// While the file that KV_OPEN_HOLD names exists, the program is not started yet.
void holdWhileAsked(const std::string& program) {
  const char* hold = std::getenv("KV_OPEN_HOLD");
  if (!hold || !*hold || ::access(hold, F_OK) != 0) return;
  record("holding " + std::to_string(::getpid()) + " " + program);
  const struct timespec step = {0, 10 * 1000 * 1000};
  for (int i = 0; i < 10 * 60 * 100 && ::access(hold, F_OK) == 0; ++i) ::nanosleep(&step, nullptr);
}

std::string exitText(int status) {
  if (WIFEXITED(status)) return std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "unknown";
}

void quietStandardStreams() {
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return;
  for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
  if (null > 2) ::close(null);
}

// The watcher: starts the program in a session of its own, reports its pid through report
// once it is recorded, then waits for it. Never returns.
[[noreturn]] void watch(const std::string& program, int report) {
  ::setsid();
  // An inherited "ignore" would make the kernel reap the program before we can wait for it.
  ::signal(SIGCHLD, SIG_DFL);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report);
    char* const args[] = {const_cast<char*>(program.c_str()), nullptr};
    ::execv(program.c_str(), args);
    ::_exit(127);
  }
  if (child < 0) ::_exit(1);
  record("started " + std::to_string(child) + " " + program);
  if (::write(report, &child, sizeof(child)) != static_cast<ssize_t>(sizeof(child))) {
    // kv_open then reports a failure; the program runs all the same.
  }
  ::close(report);
  // Whoever reads kv_open's output must not wait for the watcher too.
  quietStandardStreams();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) ::_exit(1);
  }
  record("exited " + std::to_string(child) + " " + exitText(status));
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <bundle>.app\n", argv[0]);
    return 2;
  }
  const std::string program = executableOf(withoutTrailingSlashes(argv[1]));
  struct stat info {};
  if (::stat(program.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      ::access(program.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "%s: no program at %s\n", argv[0], program.c_str());
    return 1;
  }

  holdWhileAsked(program);
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return 1;
  const pid_t watcher = ::fork();
  if (watcher < 0) return 1;
  if (watcher == 0) {
    ::close(pipeFds[0]);
    watch(program, pipeFds[1]);
  }
  ::close(pipeFds[1]);
  // Returns once the program has started and been recorded; the watcher stays behind and is
  // no child of anyone waiting for it once we are gone.
  pid_t started = 0;
  ssize_t got = 0;
  while ((got = ::read(pipeFds[0], &started, sizeof(started))) < 0 && errno == EINTR) {
  }
  ::close(pipeFds[0]);
  return got == static_cast<ssize_t>(sizeof(started)) && started > 0 ? 0 : 1;
}
