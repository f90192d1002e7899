#include "metrics/endpoint.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tovalo::metrics {

Result<std::unique_ptr<Endpoint>> Endpoint::Start(const ListenAddress& address,
                                                  std::shared_ptr<const Registry> registry,
                                                  ServerLimits limits) {
  std::unique_ptr<Endpoint> endpoint(new Endpoint());
  Handler pages = [registry = std::move(registry),
                   health = endpoint->health_](std::string_view path) -> Reply {
    if (path == "/metrics") {
      // Made piece by piece as the scraper takes it: a large file's figures
      // are never held whole, however many scrape at once. Pieces are made
      // on the server's one thread, so renderings never run side by side.
      auto rendering = std::make_shared<Registry::Rendering>(registry->StartRendering());
      return Reply{
          .contentType = "text/plain; version=0.0.4; charset=utf-8",
          .pieces = [registry, rendering](std::string& piece) { return rendering->Next(piece); }};
    }
    if (path == "/healthz") {
      switch (health->load()) {
        case Health::kRunning:
          return Reply{.body = "ok"};
        case Health::kStarting:
          return Reply{.status = 503, .body = "starting"};
        case Health::kStopping:
          return Reply{.status = 503, .body = "stopping"};
      }
    }
    return Reply{.status = 404, .body = "not found\n"};
  };
  TOVALO_ASSIGN_OR_RETURN(endpoint->server_, Server::Start(address, std::move(pages), limits));
  return endpoint;
}

}  // namespace tovalo::metrics
