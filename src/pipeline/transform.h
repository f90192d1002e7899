#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/data_pipeline.h"
#include "core/arena.h"
#include "core/decode_budget.h"
#include "core/error.h"
#include "pipeline/client_json.h"

// The middle stage of a run: from the source's body to the message.
namespace tovalo::pipeline {

// transform decodes `body` by the pipeline's source type, selects the records
// (by its data path and record tag) and builds the message, with the
// pipeline's source, primary fields, separator and cron pattern as its meta.
// Fails with the decoder's or the selection's error.
//
// The body is the run's, handed over: a large one goes back to the system
// page by page as the decoder passes it, and whole before the message is
// built, so that the body and its decoded tree are never both whole in
// memory. A JSON body that is a list of records, or whose value at the data
// path (and record tag) is a list of objects, is read one record at a time
// and each record kept as its JSON text (see MessageBuilder), unless the
// pipeline's state reads the message's records (maxValue from decoded
// values): then no tree of the whole body is made.
[[nodiscard]] Result<ClientJSON> transform(const config::DataPipeline& pipeline, std::string body);

// The message of records already selected (the pages of one run, in page
// order), with the same meta as transform; `storage` holds their blocks.
[[nodiscard]] pipeline::ClientJSON BuildMessage(const config::DataPipeline& pipeline,
                                                std::vector<Value> records,
                                                std::shared_ptr<core::Arena> storage);

// The hook by which transform gives a body's pages back to the system as the
// decoder passes them (see DecodeRecords): only whole pages inside the text
// before each reported offset, never the partial pages at either end. None
// for a body under 8 MiB, where the calls to the system cost more than the
// memory is worth. The body must not be read again after the decoding.
[[nodiscard]] core::DecodeBudget::PassedHook DiscardPassedBody(std::string& body);

}  // namespace tovalo::pipeline
