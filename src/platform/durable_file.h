#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

// Files that must survive a crash or a power cut once a call has returned.
namespace tovalo::platform {

// Creates `path` (which must not exist yet) with permissions 0600, writes
// `bytes` to it and flushes the file to the disk before returning. On any
// failure (a full disk, a read-only folder, a file size limit) the partial
// file is removed and the error names the cause ("No space left on device").
[[nodiscard]] Status WriteNewFileSynced(const std::string& path, std::string_view bytes);

// Flushes the entries of the folder `path` (files created, renamed or
// removed in it) to the disk.
[[nodiscard]] Status SyncFolder(const std::string& path);

// The whole content of the file `path`; a symbolic link there is refused
// ("Too many levels of symbolic links"), never followed. Fails naming the
// system's reason ("No such file or directory").
[[nodiscard]] Result<std::string> ReadFileNoFollow(const std::string& path);

// Whether `path` itself (not what a link there points to) is a folder:
// false for a symbolic link, a file, or nothing.
[[nodiscard]] bool IsRealFolder(const std::string& path);

// Who owns a file or folder.
struct FileOwner {
  uint32_t user = 0;
  uint32_t group = 0;
  bool operator==(const FileOwner&) const = default;
};

// The owner of `path` itself (a link is not followed).
[[nodiscard]] Result<FileOwner> OwnerOf(const std::string& path);

// The user this process acts as (0: the superuser).
[[nodiscard]] uint32_t ProcessUser();

// Gives `path` itself to `owner` (a link is not followed).
[[nodiscard]] Status GiveTo(const std::string& path, const FileOwner& owner);

}  // namespace tovalo::platform
