#include "platform/memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace tovalo::platform {
namespace {

// Whole pages inside the range go back and read as zeros; every byte outside
// them, the partial pages at either end included, stays as it was.
TEST(DiscardPagesTest, GivesBackOnlyTheWholePagesInside) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  constexpr size_t kPages = 8;
  struct Case {
    const char* name;
    size_t from;  // bytes from the start of the mapping
    size_t size;
  };
  const Case cases[] = {
      {"aligned, whole pages", page, 3 * page},
      {"starts and ends inside pages", page + 100, 3 * page},
      {"ends one byte short of a page", 0, 3 * page - 1},
      {"starts one byte into a page", 1, 3 * page},
      {"two partial pages, no whole one", page / 2, page},
      {"inside one page", page + 1, page - 2},
      {"empty", 2 * page, 0},
      {"all of it", 0, kPages * page},
  };
  for (const Case& c : cases) {
    void* mapping =
        mmap(nullptr, kPages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED) << c.name;
    char* base = static_cast<char*>(mapping);
    std::memset(base, 0x5A, kPages * page);

    const size_t begin = (c.from + page - 1) / page * page;
    const size_t end = (c.from + c.size) / page * page;
    const size_t want = end > begin ? end - c.from : 0;
    EXPECT_EQ(DiscardPages(base + c.from, c.size), want) << c.name;
    size_t wrong = 0;
    size_t firstWrong = 0;
    for (size_t i = 0; i < kPages * page; ++i) {
      const char expected = (end > begin && i >= begin && i < end) ? 0 : 0x5A;
      if (base[i] != expected && wrong++ == 0) firstWrong = i;
    }
    EXPECT_EQ(wrong, 0u) << c.name << ": first wrong byte at " << firstWrong;
    munmap(mapping, kPages * page);
  }
}

}  // namespace
}  // namespace tovalo::platform
