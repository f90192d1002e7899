/*
 * Holds a folder for one process by keeping an flock on an open descriptor of a lock file inside
 * it. Take opens the file and tries the lock without waiting; it then either writes this process's
 * id and command line, or, when refused, reads the holder's text to build the message. The
 * returned FolderLock owns the descriptor and gives the lock up by closing it, while the file
 * stays in place.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "absl/strings/str_cat.h"
#include "platform/durable_file.h"
#include "platform/folder_lock.h"

namespace tovalo::platform {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

// What a holder wrote: "pid <pid> <command>", or the id alone.
FolderHolder ReadHolder(const std::string& path) {
  // Set before the read, so a refused Take reports a holder even when its text cannot be read.
  FolderHolder holder{.held = true, .pid = {}, .command = {}};
  Result<std::string> content = ReadFileNoFollow(path);
  if (!content) return holder;
  std::string_view text = Trimmed(*content);
  if (text.starts_with("pid ")) text.remove_prefix(4);
  // After the prefix, "412 /bin/x -v" splits into "412" and "/bin/x -v"; a bare "412" leaves the
  // command empty.
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  holder.pid = std::string(text.substr(0, digits));
  holder.command = std::string(Trimmed(text.substr(digits)));
  return holder;
}

// This process as a holder writes itself: "pid <pid> <command line>".
std::string HolderText() {
  std::string holder = absl::StrCat("pid ", ::getpid());
  if (Result<std::string> command = ReadFileNoFollow("/proc/self/cmdline"); command) {
    std::string words = *command;
    while (!words.empty() && words.back() == '\0') words.pop_back();
    // The kernel ends each argument with a zero byte: the trailing ones are gone by now, the inner
    // ones become spaces.
    std::replace(words.begin(), words.end(), '\0', ' ');
    absl::StrAppend(&holder, " ", words.substr(0, 200));
  }
  return holder + "\n";
}

}  // namespace

Result<FolderLock> FolderLock::Take(const std::string& folder, std::string_view fileName,
                                    FolderHolder* heldBy) {
  const std::string path = folder + "/" + std::string(fileName);
  // Opened without O_TRUNC, since the file may hold the text of a current holder, which a refused
  // process still has to read.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(absl::StrCat("cannot open ", path, ": ", std::strerror(errno)));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    if (error != EWOULDBLOCK) {
      return Fail(absl::StrCat("cannot lock ", path, ": ", std::strerror(error)));
    }
    const FolderHolder holder = ReadHolder(path);
    if (heldBy != nullptr) *heldBy = holder;
    if (holder.pid.empty()) return Fail("in use by another process");
    std::string who = absl::StrCat("pid ", holder.pid);
    if (!holder.command.empty()) absl::StrAppend(&who, " ", holder.command);
    return Fail(absl::StrCat("in use by ", who));
  }
  // The holder's text only serves the message of a refused process: a
  // failure to write it leaves the lock held all the same.
  const std::string holder = HolderText();
  // Emptied first, or the tail of a longer earlier text would remain behind this one.
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] const ssize_t written = ::pwrite(fd, holder.data(), holder.size(), 0);
  }
  return FolderLock(fd);
}

// The source keeps -1, so only one object closes the descriptor.
FolderLock::FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tovalo::platform
