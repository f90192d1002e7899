#pragma once

#include <cstdio>
#include <cstdlib>

// FUZZ_CHECK(condition, what): a property every input must keep. A broken one
// aborts, which libFuzzer reports as a crash and saves the input that did it.
#define FUZZ_CHECK(condition, what)                                                   \
  do {                                                                                \
    if (!(condition)) {                                                               \
      std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, what); \
      std::abort();                                                                   \
    }                                                                                 \
  } while (false)
