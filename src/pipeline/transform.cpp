#include "pipeline/transform.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/arena.h"
#include "core/json_reader.h"
#include "core/secrets.h"
#include "net/url.h"
#include "pipeline/selection.h"
#include "pipeline/source_types.h"
#include "pipeline/watermark.h"
#include "platform/memory.h"

namespace tovalo::pipeline {

using config::DataPipeline;

// The pipeline's description that travels beside the records. It goes to
// every subscriber of the queue, so values from the environment are masked
// in it as in the log, and the source URL's password is shown as the log
// shows it ("xxxxx").
Value MessageMeta(const DataPipeline& pipeline) {
  std::vector<Value> primaryFields;
  primaryFields.reserve(pipeline.PrimaryFields.size());
  for (const std::string& field : pipeline.PrimaryFields) {
    primaryFields.push_back(Value::Text(core::RedactSecrets(field)));
  }
  std::vector<Value::Entry> meta;
  meta.emplace_back("source",
                    Value::Text(net::MaskUrlPassword(core::RedactSecrets(pipeline.Source))));
  meta.emplace_back("primaryFields", Value::List(std::move(primaryFields)));
  meta.emplace_back("separator", Value::Text(core::RedactSecrets(pipeline.Separator)));
  meta.emplace_back("cronPattern", Value::Text(core::RedactSecrets(pipeline.CronPattern)));
  return Value::Map(std::move(meta));
}

namespace {

// Decodes the body and picks out the records; the body is gone after.
Result<std::vector<Value>> SelectRecords(const DataPipeline& pipeline, std::string body,
                                         core::Arena& arena) {
  return DecodeRecords(pipeline.SourceType, body, pipeline.DataPath, pipeline.RecordTag, &arena,
                       DiscardPassedBody(body));
}

// Where the run's records lie in the body as a JSON list, when they can go
// into the message as their text (see MessageBuilder): a JSON body that is
// a list, or whose value at the data path (and record tag) is a list of
// objects. Under a data path the whole body is checked first, in a pass that builds
// nothing: any fault of it, and any other selection, is left to the reading
// into a tree, which names it as it always has.
std::optional<core::JsonTextRange> RecordListOf(const DataPipeline& pipeline,
                                                std::string_view body) {
  if (pipeline.SourceType != config::SourceTypeEnum::JSON || !RecordsMayBeText(pipeline)) {
    return std::nullopt;
  }
  if (!pipeline.DataPath) {
    const size_t first = body.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos || body[first] != '[') return std::nullopt;
    return core::JsonTextRange{0, body.size()};
  }
  std::vector<std::string> steps = *pipeline.DataPath;
  if (!pipeline.RecordTag.empty()) steps.push_back(pipeline.RecordTag);
  return core::FindRecordArray(body, steps);
}

// The message of the records of the JSON list at `list` in the body, read
// one record at a time, each kept as its text: the body, the records being
// read and the texts are never all whole at once. Errors are those of
// DecodeRecords.
Result<ClientJSON> MessageOfRecordTexts(const DataPipeline& pipeline, std::string& body,
                                        core::JsonTextRange list, core::Arena& arena) {
  core::DecodeBudget budget = core::DecodeBudget::ForBody(body.size());
  if (core::DecodeBudget::PassedHook passed = DiscardPassedBody(body)) {
    // What lies before the list was read already, and is not read again.
    budget.OnPassed(
        [passed = std::move(passed), at = list.begin](size_t offset) { passed(at + offset); });
  }
  struct Count {
    core::DecodeBudget& budget;
    ~Count() { CountDecodedMemory(budget.used()); }
  } count{budget};
  MessageBuilder builder(pipeline.PrimaryFields, pipeline.Separator, pipeline.IsMultiple,
                         pipeline.GroupBy, arena, budget);
  const std::string_view text = std::string_view(body).substr(list.begin, list.end - list.begin);
  TOVALO_ASSIGN_OR_RETURN(
      const bool allRecords,
      core::ReadJsonRecordList(
          text, [&builder](const Value& record) { return builder.Add(record); }, budget));
  // A list holding anything but records is no list of records, and as a
  // tree it is an array, not an object. (Under a data path the list was
  // found to hold only objects.)
  if (!allRecords) return Fail("invalid JSON: expected an object, found an array");
  std::string().swap(body);
  return builder.Finish(MessageMeta(pipeline));
}

}  // namespace

// A state that keeps the largest value of a field reads it from the
// records of the message, unless it reads the body's own digits.
bool RecordsMayBeText(const DataPipeline& pipeline) {
  return !(pipeline.State && pipeline.State->Mode == config::StateMode::kMaxValue &&
           !NeedsExactNumbers(pipeline));
}

// The body is read once and every value copies what it keeps, so the part
// behind the decoder is never read again: the tree grows while the body
// shrinks.
core::DecodeBudget::PassedHook DiscardPassedBody(std::string& body) {
  // Below this a body's pages are not worth the calls to the system.
  constexpr size_t kDiscardBodyFrom = size_t{8} << 20;
  if (body.size() < kDiscardBodyFrom) return {};
  // `discarded` ends at a page boundary once anything went: each call starts
  // where the last one ended.
  return [data = body.data(), discarded = size_t{0}](size_t offset) mutable {
    if (offset <= discarded) return;
    discarded += platform::DiscardPages(data + discarded, offset - discarded);
  };
}

pipeline::ClientJSON BuildMessage(const DataPipeline& pipeline, std::vector<Value> records,
                                  std::shared_ptr<core::Arena> storage) {
  pipeline::ClientJSON message =
      pipeline::ToClientJSON(std::move(records), pipeline.PrimaryFields, pipeline.Separator,
                             pipeline.IsMultiple, pipeline.GroupBy, MessageMeta(pipeline));
  message.Storage = std::move(storage);
  return message;
}

Result<pipeline::ClientJSON> transform(const DataPipeline& pipeline, std::string body) {
  // The decoded tree lives in one arena that the message keeps until it is
  // written, and that goes back to the system in a few large pieces after.
  auto arena = std::make_shared<core::Arena>(&platform::PreferLargePages);
  if (const std::optional<core::JsonTextRange> list = RecordListOf(pipeline, body)) {
    TOVALO_ASSIGN_OR_RETURN(ClientJSON message,
                            MessageOfRecordTexts(pipeline, body, *list, *arena));
    message.Storage = std::move(arena);
    return message;
  }
  TOVALO_ASSIGN_OR_RETURN(std::vector<Value> records,
                          SelectRecords(pipeline, std::move(body), *arena));
  ClientJSON message = ToClientJSON(std::move(records), pipeline.PrimaryFields, pipeline.Separator,
                                    pipeline.IsMultiple, pipeline.GroupBy, MessageMeta(pipeline));
  message.Storage = std::move(arena);
  return message;
}

}  // namespace tovalo::pipeline
