#pragma once

#include <cstddef>

namespace tovalo::platform {

// Tells the system that [data, data + size) will be filled soon and is worth
// backing with large pages, where the system offers them on request. A body
// or a message of hundreds of megabytes otherwise costs one page fault per
// 4 KiB, which dominates the time to fill it on some virtual machines. Has
// no effect on small ranges or where the system has no such pages.
void PreferLargePages(void* data, size_t size);

// Hands the pages of freed heap memory back to the system. The allocator
// keeps what a large decoded body used for later requests; after such a body
// that memory would otherwise stay with the process. Takes time in proportion
// to the heap: call it after large frees, not after every small one.
void ReturnFreeMemory();

}  // namespace tovalo::platform
