#pragma once

#include <string>
#include <vector>

#include "pipeline/rate_limit.h"

namespace tovalo::metrics {

// The families of the shared rate limits, from one snapshot of their
// counters:
//   tovalo_rate_limit_wait_seconds_total{limiter}       counter; waits for a slot
//   tovalo_rate_limit_throttled_requests_total{limiter} counter; requests that waited
// A limit appears once a pipeline that names it is loaded, and goes with the
// last of them. A pipeline's own limit has no series: its waits are in its
// runs' lines (wait_ms).
void AppendRateLimitFamilies(const std::vector<pipeline::RateLimitFigures>& figures,
                             std::string& out);

}  // namespace tovalo::metrics
