#include "metrics/endpoint.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "absl/time/clock.h"
#include "absl/time/time.h"

namespace tovalo::metrics {

Result<std::unique_ptr<Endpoint>> Endpoint::Start(const ListenAddress& address,
                                                  std::shared_ptr<const Registry> registry,
                                                  ServerLimits limits) {
  std::unique_ptr<Endpoint> endpoint(new Endpoint());
  // The rendering that answers to scrapers still hold: a scrape that comes
  // while one is still being sent, within a second of its rendering, shares
  // it. So scrapers in a loop over a large file cost one rendering a second
  // and one copy of it, however many they are. Only the server's thread
  // touches it.
  struct LastRendering {
    std::weak_ptr<const std::string> text;
    absl::Time at;
  };
  Handler pages = [registry = std::move(registry), health = endpoint->health_,
                   last = std::make_shared<LastRendering>()](std::string_view path) -> Reply {
    if (path == "/metrics") {
      const absl::Time now = absl::Now();
      std::shared_ptr<const std::string> text = last->text.lock();
      if (!text || now - last->at >= absl::Seconds(1)) {
        text = std::make_shared<const std::string>(registry->Render());
        last->text = text;
        last->at = now;
      }
      return Reply{.contentType = "text/plain; version=0.0.4; charset=utf-8",
                   .sharedBody = std::move(text)};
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
