#pragma once

#include <atomic>
#include <memory>

#include "core/error.h"
#include "metrics/listen_address.h"
#include "metrics/registry.h"
#include "metrics/server.h"

namespace tovalo::metrics {

// What /healthz tells.
enum class Health { kStarting, kRunning, kStopping };

// Endpoint
//
// The service's metrics and health endpoint:
//   GET /metrics  200, the registry's families, "text/plain; version=0.0.4"
//   GET /healthz  200 "ok" while the scheduler runs; 503 "starting" before,
//                 503 "stopping" once a stop began
//   anything else 404 "not found"
// It has no authentication: it belongs on loopback or a private network.
// /metrics is made piece by piece as each scraper takes it (chunked), on the
// server's one thread: a scrape holds one piece of about 64 KiB, never the
// whole text, and renderings never run side by side.
// Thread-safe.
class Endpoint {
 public:
  // Listens on `address` (see Server::Start for the failures).
  [[nodiscard]] static Result<std::unique_ptr<Endpoint>> Start(
      const ListenAddress& address, std::shared_ptr<const Registry> registry,
      ServerLimits limits = {});

  void SetHealth(Health health) { health_->store(health); }
  [[nodiscard]] uint16_t port() const { return server_->port(); }

 private:
  Endpoint() = default;
  std::shared_ptr<std::atomic<Health>> health_ =
      std::make_shared<std::atomic<Health>>(Health::kStarting);
  std::unique_ptr<Server> server_;
};

}  // namespace tovalo::metrics
