// The transform stage on any source body: the JSON, XML and CSV decoders, the
// record selection and the message. The input is one header line, then the
// body:
//
//   TYPE|DATA_PATH|RECORD_TAG|PRIMARY_FIELDS|GROUP_BY|SEPARATOR|MULTIPLE\n<body>
//
// DATA_PATH is "~" for none, else keys joined by "/"; PRIMARY_FIELDS are
// joined by ","; MULTIPLE is "1" for true. Every record a decoder or the
// selection hands on is a map, and a message that is built is valid JSON.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/data_pipeline.h"
#include "core/arena.h"
#include "core/decode_budget.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/text_form.h"
#include "fuzz_check.h"
#include "pipeline/selection.h"
#include "pipeline/source_types.h"
#include "pipeline/transform.h"
#include "pipeline/xml_tree.h"

namespace {

using tovalo::Value;

std::vector<std::string> SplitList(std::string_view text, char separator) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  for (size_t at = text.find(separator); at != std::string_view::npos; at = text.find(separator)) {
    out.emplace_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  out.emplace_back(text);
  return out;
}

bool AllMaps(const std::vector<Value>& records) {
  for (const Value& record : records) {
    if (!record.isMap()) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovalo;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  const std::string_view body = input.substr(newline + 1);
  std::vector<std::string> header = SplitList(input.substr(0, newline), '|');
  header.resize(7);

  config::DataPipeline pipeline;
  std::optional<tovalo::config::SourceTypeEnum> type = tovalo::config::ParseSourceType(header[0]);
  if (!type) return 0;
  pipeline.SourceType = *type;
  if (header[1] != "~") pipeline.DataPath = SplitList(header[1], '/');
  pipeline.RecordTag = header[2];
  pipeline.PrimaryFields = SplitList(header[3], ',');
  pipeline.GroupBy = header[4];
  pipeline.Separator = header[5];
  pipeline.IsMultiple = header[6] == "1";

  auto records = pipeline::ToMapList(pipeline.SourceType, body);
  if (records) FUZZ_CHECK(AllMaps(*records), "a decoded list holds only records");
  auto tree = pipeline::ToMap(pipeline.SourceType, body);
  // The selection as the two readings made it, to hold the one reading to.
  tovalo::Result<std::vector<Value>> twice =
      !pipeline.DataPath && records ? std::move(records) : tovalo::Result<std::vector<Value>>();
  if (tree) {
    FUZZ_CHECK(tree->isMap(), "a decoded tree is a map");
    auto selected = pipeline::extractSliceFromMap(*tree, pipeline.DataPath, pipeline.RecordTag);
    if (selected) {
      FUZZ_CHECK(AllMaps(*selected), "a selection holds only records");
    } else {
      (void)tovalo::core::TextForm(*tree);
    }
    if (pipeline.DataPath || !records) twice = std::move(selected);
  } else if (pipeline.DataPath || !records) {
    twice = std::unexpected(tree.error());
  }
  auto once =
      pipeline::DecodeRecords(pipeline.SourceType, body, pipeline.DataPath, pipeline.RecordTag);
  FUZZ_CHECK(once.has_value() == twice.has_value(), "one reading succeeds as two did");
  if (once) {
    FUZZ_CHECK(*once == *twice, "one reading selects what two did");
  } else {
    FUZZ_CHECK(once.error().message() == twice.error().message(), "one reading fails as two did");
  }
  {
    // A decoder never looks back at what it has passed: a body spoiled behind
    // it at every report decodes as the intact body does.
    std::string spoiled(body);
    size_t passedUpTo = 0;
    auto spoiledOnce = pipeline::DecodeRecords(
        pipeline.SourceType, spoiled, pipeline.DataPath, pipeline.RecordTag, nullptr,
        [&](size_t offset) {
          FUZZ_CHECK(offset >= passedUpTo && offset <= spoiled.size(),
                     "a decoder reports a point ahead of the last, within the body");
          for (size_t i = passedUpTo; i < offset; ++i) spoiled[i] = static_cast<char>(~spoiled[i]);
          passedUpTo = offset;
        },
        1);
    FUZZ_CHECK(spoiledOnce.has_value() == once.has_value(), "a spoiled past decodes as before");
    if (once) {
      FUZZ_CHECK(*spoiledOnce == *once, "a spoiled past selects what the body does");
    } else {
      FUZZ_CHECK(spoiledOnce.error().message() == once.error().message(),
                 "a spoiled past fails as the body does");
    }
  }
  {
    tovalo::core::Arena arena;
    auto inArena = pipeline::DecodeRecords(pipeline.SourceType, body, pipeline.DataPath,
                                           pipeline.RecordTag, &arena);
    FUZZ_CHECK(inArena.has_value() == once.has_value(), "an arena reading succeeds as a heap one");
    if (once) {
      FUZZ_CHECK(*inArena == *once, "an arena reading selects what a heap one does");
    } else {
      FUZZ_CHECK(inArena.error().message() == once.error().message(),
                 "an arena reading fails as a heap one does");
    }
  }
  if (pipeline.SourceType == tovalo::config::SourceTypeEnum::XML) {
    // What the quick XML reader takes, Expat reads the same way.
    tovalo::core::DecodeBudget quickBudget = tovalo::core::DecodeBudget::Unlimited();
    tovalo::core::DecodeBudget expatBudget = tovalo::core::DecodeBudget::Unlimited();
    auto quick = pipeline::ReadXmlTreeQuickly(body, quickBudget);
    if (quick) {
      auto expat = pipeline::ReadXmlTreeWithExpat(body, expatBudget);
      FUZZ_CHECK(expat.has_value() == quick->has_value(),
                 "Expat accepts what the quick reader does");
      if (expat) {
        FUZZ_CHECK(**quick == *expat, "the quick reader builds what Expat builds");
        FUZZ_CHECK(quickBudget.used() == expatBudget.used(), "both readers charge the same");
      }
    }
  }
  if (pipeline.SourceType == tovalo::config::SourceTypeEnum::JSON && (records || tree)) {
    FUZZ_CHECK(tovalo::core::ParseJson(body).has_value(), "a JSON body that decodes is JSON");
  }

  auto message = tovalo::pipeline::transform(pipeline, std::string(body));
  // However its records are read (into a tree, or one at a time as text),
  // a run succeeds and fails as the one reading of its records does.
  FUZZ_CHECK(message.has_value() == once.has_value(), "a message is built when records decode");
  if (!message && !once) {
    FUZZ_CHECK(message.error().message() == once.error().message(),
               "a message fails as its records do");
  }
  if (message) {
    auto json = message->ToJson();
    FUZZ_CHECK(json.has_value(), "a message built from a body can be written");
    FUZZ_CHECK(tovalo::core::ParseJson(*json).has_value(), "a message is valid JSON");
    // The run's records come from an arena; the same records from the heap
    // make the same data.
    FUZZ_CHECK(once.has_value(), "a message is built from records that decode");
    auto heap =
        tovalo::pipeline::ToClientJSON(std::move(*once), pipeline.PrimaryFields, pipeline.Separator,
                                       pipeline.IsMultiple, pipeline.GroupBy, message->Meta);
    FUZZ_CHECK(heap.ToJson() == json,
               "a message is the same from an arena, from records kept as text and from the heap");
    FUZZ_CHECK(heap.Records == message->Records && heap.Replaced == message->Replaced &&
                   heap.MissingPrimaryFields == message->MissingPrimaryFields,
               "a message's counts are the same however its records are held");
  }
  return 0;
}
