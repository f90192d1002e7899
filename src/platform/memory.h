#pragma once

#include <cstddef>

namespace tovalo::platform {

// Tells the system that [data, data + size) will be filled soon and is worth
// backing with large pages, where the system offers them on request. A body
// or a message of hundreds of megabytes otherwise costs one page fault per
// 4 KiB, which dominates the time to fill it on some virtual machines. Has
// no effect on small ranges or where the system has no such pages.
void PreferLargePages(void* data, size_t size);

}  // namespace tovalo::platform
