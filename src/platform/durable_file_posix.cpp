/*
 * Creates, reads and inspects files through bare system calls, handing errno back as the text of a
 * failed Status or Result. Making a new file durable takes two calls in order: WriteNewFileSynced
 * flushes its content, then SyncFolder flushes the folder entry that names it. The calls share no
 * state.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "absl/strings/str_cat.h"
#include "platform/durable_file.h"

namespace tovalo::platform {
namespace {

std::string ErrnoText(int error) { return std::strerror(error); }

}  // namespace

Status WriteNewFileSynced(const std::string& path, std::string_view bytes) {
  // O_EXCL makes an existing path, even a dangling link, fail here, before the cleanup below could
  // unlink a file that this call did not create.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(ErrnoText(errno));
  int error = 0;
  while (!bytes.empty() && error == 0) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno != EINTR) error = errno;
      continue;
    }
    // A write may take fewer bytes than asked: with 4 of 10 written, the next round offers the
    // last 6.
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  // A delayed allocation failure (a full disk) shows only here.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  // The first error wins, so a failing close does not replace the real cause.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(path.c_str());
    return Fail(ErrnoText(error));
  }
  return {};
}

Result<std::string> ReadFileNoFollow(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoText(errno));
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      const int error = errno;
      ::close(fd);
      return Fail(ErrnoText(error));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

bool IsRealFolder(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

Result<FileOwner> OwnerOf(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return Fail(ErrnoText(errno));
  return FileOwner{static_cast<uint32_t>(status.st_uid), static_cast<uint32_t>(status.st_gid)};
}

uint32_t ProcessUser() { return static_cast<uint32_t>(::geteuid()); }

Status GiveTo(const std::string& path, const FileOwner& owner) {
  if (::lchown(path.c_str(), owner.user, owner.group) != 0) return Fail(ErrnoText(errno));
  return {};
}

Status SyncFolder(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoText(errno));
  const int synced = ::fsync(fd);
  // Kept across the close; it means something only when fsync failed.
  const int error = errno;
  ::close(fd);
  if (synced != 0) return Fail(ErrnoText(error));
  return {};
}

}  // namespace tovalo::platform
