#pragma once

#include <string>

#include "core/error.h"

// A folder that belongs to one process at a time.
namespace tovalo::platform {

// Holds the lock of one folder until it is destroyed (or the process ends,
// however it ends: the system drops the lock with the process, so a crash
// never leaves a folder locked).
class FolderHold {
 public:
  FolderHold() = default;
  ~FolderHold();
  FolderHold(FolderHold&& other) noexcept;
  FolderHold& operator=(FolderHold&& other) noexcept;
  FolderHold(const FolderHold&) = delete;
  FolderHold& operator=(const FolderHold&) = delete;

  [[nodiscard]] bool held() const { return descriptor_ >= 0; }

 private:
  friend Result<FolderHold> LockFolder(const std::string& folder);
  explicit FolderHold(int descriptor) : descriptor_(descriptor) {}
  int descriptor_ = -1;
};

// The process id that LockFolder found holding a folder: the error's text of
// a folder in use is exactly "in use by process <pid>" (or "in use by another
// process" when the holder wrote no id).
//
// LockFolder takes the lock file "LOCK" in `folder` (created, mode 0600,
// when missing) without waiting, and writes this process's id into it for
// the message another process gets. Fails with the system's reason when the
// file cannot be opened, and with the text above when another process holds
// the lock. The lock is advisory: it keeps out other Tovalo processes, not
// other programs.
[[nodiscard]] Result<FolderHold> LockFolder(const std::string& folder);

}  // namespace tovalo::platform
