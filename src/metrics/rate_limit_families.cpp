/*
 * Writes two counter families in the Prometheus text format, both through one helper and both from
 * the same list of figures, so their series name the same limiters in the same order.
 */
#include "metrics/rate_limit_families.h"

#include <string_view>

#include "metrics/registry.h"

namespace tovalo::metrics {
namespace {

// Each caller picks its figure with a lambda that captures nothing, which is why it converts to
// the plain function pointer `value`. With no figures the two header lines are still written. A
// limiter "a" at 1.5 gives name{limiter="a"} 1.5.
void AppendFamily(std::string_view name, std::string_view help,
                  const std::vector<pipeline::RateLimitFigures>& figures,
                  double (*value)(const pipeline::RateLimitFigures&), std::string& out) {
  out.append("# HELP ").append(name).append(" ").append(help);
  out.append("\n# TYPE ").append(name).append(" counter\n");
  for (const pipeline::RateLimitFigures& one : figures) {
    out.append(name).append("{limiter=\"").append(EscapeLabelValue(one.name));
    out.append("\"} ").append(SampleValue(value(one))).append("\n");
  }
}

}  // namespace

void AppendRateLimitFamilies(const std::vector<pipeline::RateLimitFigures>& figures,
                             std::string& out) {
  AppendFamily(
      "tovalo_rate_limit_wait_seconds_total",
      "Seconds that requests under each shared rate limit waited for their slot, all "
      "together, since the start.",
      figures, [](const pipeline::RateLimitFigures& f) { return f.waitSeconds; }, out);
  AppendFamily(
      "tovalo_rate_limit_throttled_requests_total",
      "Requests under each shared rate limit that had to wait for their slot, since the start.",
      figures, [](const pipeline::RateLimitFigures& f) { return static_cast<double>(f.throttled); },
      out);
}

}  // namespace tovalo::metrics
