#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

// A folder that belongs to one process at a time.
namespace tovalo::platform {

// Who holds a folder, as the holder wrote it into the lock file: its process
// id and command line. Either may be empty (a holder that wrote nothing, or
// a file of an older program that wrote the id alone).
struct FolderHolder {
  bool held = false;  // set by a Take that another process refused
  std::string pid;
  std::string command;
};

// FolderLock
//
// This process's hold on a folder that one process at a time may write: an
// advisory lock (flock) on a lock file in the folder, into which the holder
// writes "pid <pid> <command line>" for whoever finds the folder held. The
// system drops the lock with the process, however it ends, so a crash never
// leaves a folder locked. Released when destroyed. It keeps out other Tovalo
// processes, not other programs.
class FolderLock {
 public:
  // Takes the hold on `folder` through its lock file `fileName` (created,
  // mode 0600, when missing; a symbolic link there is refused), without
  // waiting. When another process holds it, fails with "in use by pid <pid>
  // <command>" ("in use by another process" when the holder wrote nothing)
  // and, when `heldBy` is given, sets it to the holder; any other failure
  // names the file and the system's reason ("cannot open DIR/lock: ...") and
  // leaves `heldBy` alone.
  [[nodiscard]] static Result<FolderLock> Take(const std::string& folder, std::string_view fileName,
                                               FolderHolder* heldBy = nullptr);
  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tovalo::platform
