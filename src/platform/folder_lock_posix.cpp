#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "platform/folder_lock.h"

namespace tovalo::platform {
namespace {

// The id a holder wrote into the lock file, digits only, or "".
std::string HolderOf(int fd) {
  char buffer[32] = {};
  const ssize_t got = ::pread(fd, buffer, sizeof buffer - 1, 0);
  if (got <= 0) return "";
  std::string id;
  for (ssize_t i = 0; i < got && buffer[i] >= '0' && buffer[i] <= '9'; ++i) id += buffer[i];
  return id;
}

}  // namespace

FolderHold::~FolderHold() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

FolderHold::FolderHold(FolderHold&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)) {}

FolderHold& FolderHold::operator=(FolderHold&& other) noexcept {
  if (this != &other) {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = std::exchange(other.descriptor_, -1);
  }
  return *this;
}

Result<FolderHold> LockFolder(const std::string& folder) {
  const std::string path = folder + "/LOCK";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    std::string holder = error == EWOULDBLOCK ? HolderOf(fd) : "";
    ::close(fd);
    if (error != EWOULDBLOCK) return Fail(std::strerror(error));
    if (holder.empty()) return Fail("in use by another process");
    return Fail("in use by process " + holder);
  }
  const std::string id = std::to_string(::getpid()) + "\n";
  // The id only serves the message of a refused process: a failure to write
  // it leaves the lock held all the same.
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] const ssize_t written = ::pwrite(fd, id.data(), id.size(), 0);
  }
  return FolderHold(fd);
}

}  // namespace tovalo::platform
