#include <utility>
#include <vector>

#include "config/data_pipeline.h"
#include "pipeline/selection.h"
#include "pipeline/source_types.h"
#include "pipeline/client_json.h"

namespace tovalo::pipelines {
namespace {

// The pipeline's description that travels beside the records.
Value BuildMeta(const DataPipeline& pipeline) {
  std::vector<Value> primaryFields;
  primaryFields.reserve(pipeline.PrimaryFields.size());
  for (const std::string& field : pipeline.PrimaryFields) {
    primaryFields.push_back(Value::Text(field));
  }
  std::vector<Value::Entry> meta;
  meta.emplace_back("source", Value::Text(pipeline.Source));
  meta.emplace_back("primaryFields", Value::List(std::move(primaryFields)));
  meta.emplace_back("separator", Value::Text(pipeline.Separator));
  meta.emplace_back("cronPattern", Value::Text(pipeline.CronPattern));
  return Value::Map(std::move(meta));
}

// Decodes the body and picks out the records.
Result<std::vector<Value>> SelectRecords(const DataPipeline& pipeline, std::string_view body) {
  return DecodeRecords(pipeline.SourceType, body, pipeline.DataPath, pipeline.RecordTag);
}

}  // namespace

Result<transformation::ClientJSON> DataPipeline::transform(std::string_view body) const {
  Result<std::vector<Value>> records = SelectRecords(*this, body);
  if (!records) return Fail(records.error());
  return transformation::ToClientJSON(std::move(*records), PrimaryFields, Separator, IsMultiple,
                                      GroupBy, BuildMeta(*this));
}

}  // namespace tovalo::pipelines
