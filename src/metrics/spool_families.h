#pragma once

#include <string>
#include <vector>

#include "spool/spool.h"

namespace tovalo::metrics {

// The spool's families, from one snapshot of its figures:
//   tovalo_spool_messages{pipeline}               gauge; messages waiting on disk
//   tovalo_spool_bytes{pipeline}                  gauge; their files' bytes
//   tovalo_spool_dropped_messages_total{pipeline} counter; dropped for room
// A pipeline appears once its spool folder was opened.
void AppendSpoolFamilies(const std::vector<spool::SpoolFigures>& figures, std::string& out);

}  // namespace tovalo::metrics
