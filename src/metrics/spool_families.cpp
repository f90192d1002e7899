#include "metrics/spool_families.h"

#include <cstdint>
#include <iterator>
#include <string_view>
#include <utility>

namespace tovalo::metrics {
namespace {

struct Family {
  std::string_view name;
  std::string_view type;
  std::string_view help;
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

// Pipelines read from the spool at a time: a sample is about 60 bytes, so a
// page is well under a piece.
constexpr size_t kPageSize = 256;

// Where a rendering of the spool's families is.
struct Position {
  size_t family = 0;
  bool headerWritten = false;
  // The last pipeline written in the current family.
  std::optional<std::string> after;
};

}  // namespace

Registry::PieceWriter SpoolFamiliesWriter(SpoolFiguresPage page) {
  return [page = std::move(page), at = Position{}](std::string& out) mutable {
    for (; at.family < std::size(kFamilies);
         ++at.family, at.headerWritten = false, at.after.reset()) {
      const Family& family = kFamilies[at.family];
      if (!at.headerWritten) {
        AppendFamilyHeader(out, family.name, family.type, family.help);
        at.headerWritten = true;
      }
      while (true) {
        const std::vector<spool::SpoolFigures> figures = page(at.after, kPageSize);
        for (const spool::SpoolFigures& one : figures) {
          // A full piece ends before the sample: the next call reads on from
          // the last one written.
          if (out.size() >= Registry::Rendering::kPieceBytes) return false;
          AppendPipelineSample(out, family.name, one.pipeline,
                               SampleValue(static_cast<double>(one.*family.value)));
          at.after = one.pipeline;
        }
        if (figures.size() < kPageSize) break;
      }
    }
    return true;
  };
}

}  // namespace tovalo::metrics
