// Starts an application bundle, the job the platform's "open" command does elsewhere:
//   kv_open <folder>/<Name>.app
// runs <folder>/<Name>.app/Contents/MacOS/<Name> detached (in a session of its own), with no
// arguments and the environment inherited, and returns at once. When KV_OPEN_RECORD names a
// file, the path of every program started is appended to it, one line each.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string executableOf(std::string bundle) {
  while (bundle.size() > 1 && bundle.back() == '/') bundle.pop_back();
  const std::string::size_type slash = bundle.rfind('/');
  std::string name = slash == std::string::npos ? bundle : bundle.substr(slash + 1);
  const std::string suffix = ".app";
  if (name.size() > suffix.size() &&
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
    name.resize(name.size() - suffix.size());
  }
  return bundle + "/Contents/MacOS/" + name;
}

void record(const std::string& program) {
  const char* path = std::getenv("KV_OPEN_RECORD");
  if (!path || !*path) return;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string line = program + "\n";
  if (::write(fd, line.data(), line.size()) < 0) {
    // Nothing to do: the record is only for whoever asked for it.
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <bundle>.app\n", argv[0]);
    return 2;
  }
  const std::string program = executableOf(argv[1]);
  struct stat info {};
  if (::stat(program.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      ::access(program.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "%s: no program at %s\n", argv[0], program.c_str());
    return 1;
  }
  record(program);

  // Fork twice so that the program is no child of ours and of no one waiting on us.
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    char* const args[] = {const_cast<char*>(program.c_str()), nullptr};
    ::execv(program.c_str(), args);
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
