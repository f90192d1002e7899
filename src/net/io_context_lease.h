#pragma once

#include <cstddef>
#include <memory>
#include <thread>

#include "boost/asio/io_context.hpp"
#include "core/error.h"

namespace tovalo::net {

// The io_context of one connection, lent by the thread that opens it.
//
// Making an io_context opens three descriptors (epoll, eventfd, timerfd) and
// closing it closes them again: six system calls that do nothing for a run.
// So each thread keeps one spare: a connection takes the spare of the thread
// that opens it (or a new one when the thread has none, or its spare is lent
// out already) and gives it back when the lease ends on that same thread,
// ready for the next connection. A lease that ends on another thread, or
// while the thread has a spare again, destroys its io_context. A thread's
// spare is destroyed when the thread ends, so a pool's idle threads that end
// take their descriptors with them: at most one spare, three descriptors, per
// living thread that has opened a connection.
//
// The io_context must be left idle when the lease ends: no operation in
// progress and no handler queued (its connection was closed and its handlers
// run).
//
// Not shareable between threads; movable.
class IoContextLease {
 public:
  // The calling thread's spare, or a new io_context. Fails when the system
  // refuses its descriptors: "cannot start the connection: too many open
  // files".
  static Result<IoContextLease> Take();

  IoContextLease(IoContextLease&&) noexcept = default;
  IoContextLease& operator=(IoContextLease&&) noexcept = delete;
  ~IoContextLease();

  boost::asio::io_context& get() { return *context_; }

  // The spares held by living threads now, for tests and benchmarks.
  static size_t Spares();

 private:
  IoContextLease(std::unique_ptr<boost::asio::io_context> context, std::thread::id owner);

  std::unique_ptr<boost::asio::io_context> context_;
  std::thread::id owner_;
};

}  // namespace tovalo::net
