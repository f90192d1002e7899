#pragma once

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

}  // namespace tovalo::platform
