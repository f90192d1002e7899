// The `tovalo` entry point with short connection limits, for the tests that
// run the service against peers that stall, trickle or never answer: each
// bound then ends a run within seconds. It also stops dead, as kill -9
// would, at the crash point of a stateful run named by TOVALO_CRASH_AT
// ("handed-over", see state::CrashPointName), so that a test sees what the
// next life finds, and looks every queue host name up again when
// TOVALO_LOOK_UP_EVERY_TIME is set. Everything else is the shipped program: the same library
// and the same app::Main.
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>

#if defined(TOVALO_UNDEFINED_SANITIZER)
#include <dlfcn.h>
#include <fcntl.h>
#endif

#include "app/app.h"
#include "state/crash_point.h"

// A graceful stop returns from main while idle workers of the pool may still
// be ending; the per-thread state the crypto library keeps for such a thread
// is then found unreferenced by the leak check at exit. It is the library's
// own bookkeeping, freed as the thread ends, not a leak of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\n"; }

#if defined(TOVALO_UNDEFINED_SANITIZER)
// The undefined-behaviour sanitizer checks an object's dynamic type against
// a cache; on a miss (the first time it sees a pair of types) it reads the
// object's type through a pipe, and when it cannot open one it reports the
// object as broken and ends the process. Its suppressions cannot help: they
// go by that type's name, which it could not read, and a check built not to
// recover reports whatever they say. So a service that the tests leave
// without descriptors would die at the first thread that ends or the first
// error text of a kind not seen before. The check is made as built whenever
// a pipe can be had, and skipped only while none can.
namespace {
using TypeCheck = void (*)(void* data, uintptr_t pointer, uintptr_t hash);
// Looked up at start-up, while the process has its descriptors.
const TypeCheck sanitizerTypeCheck =
    reinterpret_cast<TypeCheck>(::dlsym(RTLD_NEXT, "__ubsan_handle_dynamic_type_cache_miss_abort"));
}  // namespace

extern "C" void __ubsan_handle_dynamic_type_cache_miss_abort(void* data, uintptr_t pointer,
                                                             uintptr_t hash) {
  if (sanitizerTypeCheck == nullptr) std::abort();
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return;
  ::close(pipe[0]);
  ::close(pipe[1]);
  sanitizerTypeCheck(data, pointer, hash);
}
#endif

int main(int argc, char** argv) {
  tovalo::app::Options options;
  options.runLimits.source = {
      .connectTimeout = absl::Seconds(2),
      .responseTimeout = absl::Seconds(5),
      .stallTimeout = absl::Seconds(2),
      .maxBodyBytes = size_t{8} << 20,
  };
  options.runLimits.queue.limits.dial = std::chrono::seconds(2);
  options.runLimits.queue.limits.sendStall = std::chrono::seconds(2);
  options.runLimits.queue.limits.sendTotal = std::chrono::seconds(20);
  // Tests that wait for threads to return to their idle level need not wait
  // the shipped ten seconds.
  options.idleWorkerLimit = absl::Seconds(1);
  // Each queue connection looks its host name up, so that each starts the
  // lookup's thread (the test of threads the system refuses).
  if (const char* every = std::getenv("TOVALO_LOOK_UP_EVERY_TIME"); every != nullptr) {
    options.runLimits.queue.keepHostAddresses = false;
  }
  if (const char* at = std::getenv("TOVALO_CRASH_AT"); at != nullptr && *at != '\0') {
    const std::optional<tovalo::state::CrashPoint> point = tovalo::state::CrashPointNamed(at);
    if (!point) {
      std::cerr << "TOVALO_CRASH_AT: no crash point named \"" << at << "\"\n";
      return 2;
    }
    options.crashHook = [point](tovalo::state::CrashPoint reached) {
      if (reached == *point) ::kill(::getpid(), SIGKILL);
    };
  }
  return tovalo::app::Main(argc, argv, options);
}
