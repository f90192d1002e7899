/*
 * Renders the spool's metric families as text. Each row of a constant table ties a family's name,
 * type and help to the figure it reports, and one loop over the rows appends a header, then one
 * sample per pipeline.
 */
#include "metrics/spool_families.h"

#include <cstdint>
#include <string_view>

#include "metrics/registry.h"

namespace tovalo::metrics {
namespace {

struct Family {
  std::string_view name;
  std::string_view type;
  std::string_view help;
  // Selects which figure the family reports, so the loop below needs no case per family.
  uint64_t spool::SpoolFigures::*value;
};

constexpr Family kFamilies[] = {
    {"tovalo_spool_messages", "gauge", "Messages of each pipeline waiting in the spool.",
     &spool::SpoolFigures::messages},
    {"tovalo_spool_bytes", "gauge", "Bytes on disk of each pipeline's spooled messages.",
     &spool::SpoolFigures::bytes},
    {"tovalo_spool_dropped_messages_total", "counter",
     "Spooled messages dropped to make room, oldest first, since the start.",
     &spool::SpoolFigures::dropped},
};

}  // namespace

void AppendSpoolFamilies(const std::vector<spool::SpoolFigures>& figures, std::string& out) {
  for (const Family& family : kFamilies) {
    AppendFamilyHeader(out, family.name, family.type, family.help);
    // Families form the outer loop because the text format wants a family's samples together under
    // its header.
    for (const spool::SpoolFigures& one : figures) {
      AppendPipelineSample(out, family.name, one.pipeline,
                           SampleValue(static_cast<double>(one.*family.value)));
    }
  }
}

}  // namespace tovalo::metrics
