#include "net/io_context_lease.h"

#include <atomic>
#include <string>

#include "absl/strings/ascii.h"

namespace tovalo::net {

namespace {

std::atomic<size_t> spares{0};

// The thread's spare io_context; destroyed, descriptors and all, with the
// thread.
struct Spare {
  std::unique_ptr<boost::asio::io_context> context;
  ~Spare() {
    if (context) spares.fetch_sub(1, std::memory_order_relaxed);
  }
};

Spare& ThreadSpare() {
  thread_local Spare spare;
  return spare;
}

}  // namespace

IoContextLease::IoContextLease(std::unique_ptr<boost::asio::io_context> context,
                               std::thread::id owner)
    : context_(std::move(context)), owner_(owner) {}

Result<IoContextLease> IoContextLease::Take() {
  Spare& spare = ThreadSpare();
  if (spare.context) {
    spares.fetch_sub(1, std::memory_order_relaxed);
    auto context = std::move(spare.context);
    context->restart();
    return IoContextLease(std::move(context), std::this_thread::get_id());
  }
  // The io_context opens descriptors of its own and throws when it cannot: a
  // process out of descriptors fails this connection, naming why.
  try {
    return IoContextLease(std::make_unique<boost::asio::io_context>(1), std::this_thread::get_id());
  } catch (const boost::system::system_error& e) {
    std::string reason = e.code().message();
    if (!reason.empty()) reason[0] = absl::ascii_tolower(static_cast<unsigned char>(reason[0]));
    return Fail("cannot start the connection: " + reason);
  }
}

IoContextLease::~IoContextLease() {
  if (!context_ || owner_ != std::this_thread::get_id()) return;
  Spare& spare = ThreadSpare();
  if (spare.context) return;
  spare.context = std::move(context_);
  spares.fetch_add(1, std::memory_order_relaxed);
}

size_t IoContextLease::Spares() { return spares.load(std::memory_order_relaxed); }

}  // namespace tovalo::net
