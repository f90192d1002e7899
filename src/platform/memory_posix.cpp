/*
 * Asks the system how much memory the process may use and gives it hints about memory ranges. The
 * usable size starts from physical memory and is lowered by a cgroup limit, with 0 standing for
 * "unknown" throughout. The two range functions shrink the caller's range inward to whole pages
 * before calling madvise, so neighbouring memory is not touched.
 */
#include <sys/mman.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <charconv>
#include <cstdint>
#include <fstream>
#include <string>

#include "platform/memory.h"

namespace tovalo::platform {
namespace {

// The number in the first line of `path` ("max" and unreadable files: 0).
uint64_t NumberIn(const char* path) {
  std::ifstream in(path);
  std::string text;
  if (!std::getline(in, text)) return 0;
  // from_chars stops at the first non-digit; "max" has no digits and a number beyond 64 bits is
  // out of range, so both end as 0.
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() ? value : 0;
}

}  // namespace

size_t UsableMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  uint64_t usable = pages > 0 && page > 0 ? uint64_t(pages) * uint64_t(page) : 0;
  // cgroup v2, then v1; an unlimited v1 group reads as a huge number.
  for (const char* limitFile :
       {"/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"}) {
    const uint64_t limit = NumberIn(limitFile);
    // The smallest known figure wins: 16 GiB of memory under a 4 GiB limit gives 4 GiB.
    if (limit > 0 && (usable == 0 || limit < usable)) usable = limit;
  }
  return static_cast<size_t>(usable);
}

void PreferLargePages(void* data, size_t size) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kLargePage = uintptr_t{2} << 20;
  // The masks need a power of two. With 2 MiB pages, 5 MiB starting at address 3 MiB becomes the
  // range from 4 to 8 MiB.
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kLargePage - 1) & ~(kLargePage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(kLargePage - 1);
  if (end <= begin) return;
  // Advice only: a refusal leaves the range as it was.
  (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

size_t DiscardPages(char* data, size_t size) {
  static const uintptr_t kPage = [] {
    const long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<uintptr_t>(page) : uintptr_t{4096};
  }();
  const uintptr_t start = reinterpret_cast<uintptr_t>(data);
  // MADV_DONTNEED drops the contents of whole pages, so a page shared with bytes outside the range
  // must be left out.
  const uintptr_t begin = (start + kPage - 1) & ~(kPage - 1);
  const uintptr_t end = (start + size) & ~(kPage - 1);
  if (end <= begin) return 0;
  if (madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED) != 0) return 0;
  return end - start;
}

void ReturnFreeMemory() {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

}  // namespace tovalo::platform
