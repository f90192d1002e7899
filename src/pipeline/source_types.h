#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/pipeline_enums.h"
#include "core/arena.h"
#include "core/decode_budget.h"
#include "core/error.h"
#include "core/value.h"

namespace tovalo::pipeline {

// The body as a list of records (maps; a JSON null element is an absent
// record). An XML body is never a list.
[[nodiscard]] Result<std::vector<Value>> ToMapList(config::SourceTypeEnum type,
                                                   std::string_view data);

// The body as one tree (a map, or an absent map).
[[nodiscard]] Result<Value> ToMap(config::SourceTypeEnum type, std::string_view data);

// The records of one run's body, read once: what ToMapList gives when there
// is no data path and the body is a list of records, else what
// extractSliceFromMap selects from ToMap's tree with `dataPath` and
// `recordTag`, errors included (a list reading's error is never reported).
//
// The body is read in one pass whatever its shape: whether a JSON body is a
// list is known from its first byte of content, and a JSON body that can only
// fail (a list holding something other than records, a top-level value that
// is not an object) is checked but not built. Decoding is bounded by
// DecodeBudget::ForBody(body.size()); past that bound the run fails with
// DecodeBudget::ExceededMessage(). With an `arena`, the records' blocks are
// taken from it: it must outlive them. With a `passed` hook, the decoder
// tells it how far it has read about every `passedEvery` bytes (see
// DecodeBudget::OnPassed): the body before that offset is never read again
// and may be overwritten or given back meanwhile.
[[nodiscard]] Result<std::vector<Value>> DecodeRecords(
    config::SourceTypeEnum type, std::string_view body,
    const std::optional<std::vector<std::string>>& dataPath, const std::string& recordTag,
    core::Arena* arena = nullptr, core::DecodeBudget::PassedHook passed = {},
    size_t passedEvery = core::DecodeBudget::kPassedEvery);

// Hands memory freed by runs back to the system once runs have decoded a lot
// since the last time: a run's tree is millions of small blocks, which the
// allocator otherwise keeps after the run. Cheap when there is nothing to do;
// called once at the end of each run.
void ReturnDecodedMemory();

// Counts `bytes` decoded by a reader other than DecodeRecords towards the
// next ReturnDecodedMemory.
void CountDecodedMemory(size_t bytes);

}  // namespace tovalo::pipeline
