#pragma once

#include <memory>

#include "absl/time/time.h"
#include "core/clock.h"
#include "core/decode_memory.h"
#include "net/sendaro_connection.h"
#include "net/source_request.h"
#include "pipeline/environment.h"

// The production side of the seam in pipeline/environment.h: the libcurl
// source, the WebSocket publisher and the decode ceiling the service runs
// over. Tests reach the same seam with stand-ins instead.
namespace tovalo::pipeline {

// The bounds of the production environment's connections and of its
// decoding. The defaults are the service's own.
struct EnvironmentLimits {
  net::ExtractionLimits source;
  net::DialOptions queue;
  // The decode memory ceiling; 0: DefaultDecodeCeiling of the memory the
  // process may use (platform::UsableMemoryBytes).
  size_t decodeMemoryBytes = 0;
  absl::Duration decodeWait = absl::Minutes(1);
};

// The production environment: `clock` (the system's unless a test sets one),
// the libcurl source client and the WebSocket publisher, with `limits`.
// Thread-safe; holds no connection between calls.
class ProductionEnvironment {
 public:
  explicit ProductionEnvironment(EnvironmentLimits limits = {},
                                 core::Clock& clock = core::SystemClock());
  ~ProductionEnvironment();
  ProductionEnvironment(const ProductionEnvironment&) = delete;
  ProductionEnvironment& operator=(const ProductionEnvironment&) = delete;

  // Valid as long as this object lives.
  [[nodiscard]] Environment Get() const { return env_; }

 private:
  std::unique_ptr<SourceClient> source_;
  std::unique_ptr<Publisher> publisher_;
  std::unique_ptr<core::DecodeMemory> decodeMemory_;
  // Lives as long as the environment, across reloads of the pipeline file:
  // a reload does not ask for the tokens again.
  std::unique_ptr<TokenCache> tokens_;
  Environment env_;
};

}  // namespace tovalo::pipeline
