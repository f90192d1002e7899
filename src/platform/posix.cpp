#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/platform.h"

namespace tovalo::platform {

Result<std::string> ExecutablePath() {
  std::vector<char> buf(4096);
  while (true) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Fail(std::string("cannot find the executable's path: ") + std::strerror(errno));
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

char PathSeparator() { return '/'; }

Result<std::FILE*> OpenAppendFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return Fail("open " + path + ": " + std::strerror(errno));
  std::FILE* file = ::fdopen(fd, "a+");
  if (file == nullptr) {
    int err = errno;
    ::close(fd);
    return Fail("open " + path + ": " + std::strerror(err));
  }
  return file;
}

}  // namespace tovalo::platform
