#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "metrics/registry.h"
#include "spool/spool.h"

namespace tovalo::metrics {

// The figures of at most `limit` pipelines, those that come first after the
// name `after` (from the first without it), in byte order of their names:
// Spool::Figures(after, limit).
using SpoolFiguresPage = std::function<std::vector<spool::SpoolFigures>(
    const std::optional<std::string>& after, size_t limit)>;

// The spool's families:
//   tovalo_spool_messages{pipeline}               gauge; messages waiting on disk
//   tovalo_spool_bytes{pipeline}                  gauge; their files' bytes
//   tovalo_spool_dropped_messages_total{pipeline} counter; dropped for room
// A pipeline appears once its spool folder was opened.
//
// Written in pieces, as the registry's own families are: each call of the
// writer reads the figures of a few hundred pipelines at a time from `page`
// and appends until `out` holds about Registry::Rendering::kPieceBytes, so
// that a rendering never holds all of a large file's figures or their text.
// A pipeline added or removed between two pieces shows as in the later one.
[[nodiscard]] Registry::PieceWriter SpoolFamiliesWriter(SpoolFiguresPage page);

}  // namespace tovalo::metrics
