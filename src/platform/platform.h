#pragma once

#include <cstdio>
#include <string>

#include "core/error.h"

// Everything that differs between operating systems sits behind these calls.
namespace tovalo::platform {

// Full path of the running executable.
[[nodiscard]] Result<std::string> ExecutablePath();

// The platform's path separator ('/' here, '\\' on Windows).
char PathSeparator();

// Opens `path` for reading and appending, creating it with permissions 0666
// less the process's file-creation mask. Every write goes to the end.
[[nodiscard]] Result<std::FILE*> OpenAppendFile(const std::string& path);

}  // namespace tovalo::platform
