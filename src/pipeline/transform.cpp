#include "pipeline/transform.h"

#include <utility>
#include <vector>

#include "core/arena.h"
#include "core/secrets.h"
#include "net/url.h"
#include "pipeline/selection.h"
#include "pipeline/source_types.h"
#include "platform/memory.h"

namespace tovalo::pipeline {
namespace {

using pipelines::DataPipeline;

// The pipeline's description that travels beside the records. It goes to
// every subscriber of the queue, so values from the environment are masked
// in it as in the log, and the source URL's password is shown as the log
// shows it ("xxxxx").
Value BuildMeta(const DataPipeline& pipeline) {
  std::vector<Value> primaryFields;
  primaryFields.reserve(pipeline.PrimaryFields.size());
  for (const std::string& field : pipeline.PrimaryFields) {
    primaryFields.push_back(Value::Text(secrets::Redact(field)));
  }
  std::vector<Value::Entry> meta;
  meta.emplace_back("source",
                    Value::Text(loading::MaskUrlPassword(secrets::Redact(pipeline.Source))));
  meta.emplace_back("primaryFields", Value::List(std::move(primaryFields)));
  meta.emplace_back("separator", Value::Text(secrets::Redact(pipeline.Separator)));
  meta.emplace_back("cronPattern", Value::Text(secrets::Redact(pipeline.CronPattern)));
  return Value::Map(std::move(meta));
}

// Decodes the body and picks out the records.
Result<std::vector<Value>> SelectRecords(const DataPipeline& pipeline, std::string_view body,
                                         Arena& arena) {
  return pipelines::DecodeRecords(pipeline.SourceType, body, pipeline.DataPath, pipeline.RecordTag,
                                  &arena);
}

}  // namespace

Result<transformation::ClientJSON> transform(const DataPipeline& pipeline, std::string_view body) {
  // The decoded tree lives in one arena that the message keeps until it is
  // written, and that goes back to the system in a few large pieces after.
  auto arena = std::make_shared<Arena>(&platform::PreferLargePages);
  TOVALO_ASSIGN_OR_RETURN(std::vector<Value> records, SelectRecords(pipeline, body, *arena));
  transformation::ClientJSON message =
      transformation::ToClientJSON(std::move(records), pipeline.PrimaryFields, pipeline.Separator,
                                   pipeline.IsMultiple, pipeline.GroupBy, BuildMeta(pipeline));
  message.Storage = std::move(arena);
  return message;
}

}  // namespace tovalo::pipeline
