#include <utility>
#include <vector>

#include "config/data_pipeline.h"
#include "core/secrets.h"
#include "pipeline/selection.h"
#include "pipeline/source_types.h"
#include "pipeline/client_json.h"

namespace tovalo::pipelines {
namespace {

// The pipeline's description that travels beside the records. It goes to
// every subscriber of the queue, so values from the environment are masked
// in it as in the log.
Value BuildMeta(const DataPipeline& pipeline) {
  std::vector<Value> primaryFields;
  primaryFields.reserve(pipeline.PrimaryFields.size());
  for (const std::string& field : pipeline.PrimaryFields) {
    primaryFields.push_back(Value::Text(secrets::Redact(field)));
  }
  std::vector<Value::Entry> meta;
  meta.emplace_back("source", Value::Text(secrets::Redact(pipeline.Source)));
  meta.emplace_back("primaryFields", Value::List(std::move(primaryFields)));
  meta.emplace_back("separator", Value::Text(secrets::Redact(pipeline.Separator)));
  meta.emplace_back("cronPattern", Value::Text(secrets::Redact(pipeline.CronPattern)));
  return Value::Map(std::move(meta));
}

// Decodes the body and picks out the records.
Result<std::vector<Value>> SelectRecords(const DataPipeline& pipeline, std::string_view body) {
  if (!pipeline.DataPath) {
    // A body that is a list of records needs no path; anything else is read
    // as one tree, and the list reading's error is of no interest.
    Result<std::vector<Value>> records = ToMapList(pipeline.SourceType, body);
    if (records) return records;
  }
  Result<Value> tree = ToMap(pipeline.SourceType, body);
  if (!tree) return Fail(tree.error());
  return extractSliceFromMap(std::move(*tree), pipeline.DataPath, pipeline.RecordTag);
}

}  // namespace

Result<transformation::ClientJSON> DataPipeline::transform(std::string_view body) const {
  Result<std::vector<Value>> records = SelectRecords(*this, body);
  if (!records) return Fail(records.error());
  return transformation::ToClientJSON(std::move(*records), PrimaryFields, Separator, IsMultiple,
                                      GroupBy, BuildMeta(*this));
}

}  // namespace tovalo::pipelines
