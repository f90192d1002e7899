#pragma once

#include <cstddef>

namespace tovalo::platform {

// Tells the system that [data, data + size) will be filled soon and is worth
// backing with large pages, where the system offers them on request. A body
// or a message of hundreds of megabytes otherwise costs one page fault per
// 4 KiB, which dominates the time to fill it on some virtual machines. Has
// no effect on small ranges or where the system has no such pages.
void PreferLargePages(void* data, size_t size);

// Gives the whole pages within [data, data + size) back to the system at
// once; the bytes around them, in the partial pages at either end, are left
// as they are. For heap memory that will never be read again: its pages read
// as zeros afterwards (they are private and anonymous), and cost nothing
// until written. Returns the bytes from `data` to the end of the last page
// given back, 0 when the range holds no whole page (or the system refused),
// so that the next call can start where this one ended.
size_t DiscardPages(char* data, size_t size);

// The memory this process may use: the machine's physical memory, or the
// limit of the control group it runs in (a container's) when that is lower.
// 0 when neither can be read.
size_t UsableMemoryBytes();

// Hands the pages of freed heap memory back to the system. The allocator
// keeps what a large decoded body used for later requests; after such a body
// that memory would otherwise stay with the process. Takes time in proportion
// to the heap: call it after large frees, not after every small one.
void ReturnFreeMemory();

}  // namespace tovalo::platform
