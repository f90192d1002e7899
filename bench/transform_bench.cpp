// Where the time of a transform goes, stage by stage, on the generated bodies
// (see bench/transform.md for how to make them and the whole-process runs).
//
//   TOVALO_BENCH_DATA=/tmp/tovalo-bench-data build/release/bench/transform_bench
//
// Each stage gets its input ready outside the timed loop. Throughput is in
// bytes of body per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "config/data_pipeline.h"
#include "core/json_reader.h"
#include "pipeline/client_json.h"
#include "pipeline/selection.h"
#include "pipeline/source_types.h"
#include "pipeline/transform.h"

namespace {

using tovalo::Value;
using tovalo::config::SourceTypeEnum;

std::string DataDir() {
  const char* dir = std::getenv("TOVALO_BENCH_DATA");
  return dir != nullptr ? dir : "/tmp/tovalo-bench-data";
}

// The body of one format, read once.
const std::string& Body(const std::string& format) {
  static std::string bodies[3];
  const int index = format == "json" ? 0 : format == "csv" ? 1 : 2;
  std::string& body = bodies[index];
  if (body.empty()) {
    std::string path = DataDir();
    path.append("/records.").append(format);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f != nullptr) {
      char chunk[1 << 16];
      size_t n;
      while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) body.append(chunk, n);
      std::fclose(f);
    }
  }
  return body;
}

SourceTypeEnum TypeOf(const std::string& format) {
  return format == "json"  ? SourceTypeEnum::JSON
         : format == "csv" ? SourceTypeEnum::CSV
                           : SourceTypeEnum::XML;
}

// Decoding and selecting, as a run does it: JSON and CSV without a path,
// XML at root/items/item.
void BM_Decode(benchmark::State& state, const std::string& format) {
  const std::string& body = Body(format);
  if (body.empty()) return state.SkipWithError("no body: run gen.py (bench/transform.md)");
  const SourceTypeEnum type = TypeOf(format);
  std::optional<std::vector<std::string>> path;
  std::string tag;
  if (format == "xml") {
    path = std::vector<std::string>{"root", "items"};
    tag = "item";
  }
  for (auto _ : state) {
    auto records = tovalo::pipeline::DecodeRecords(type, body, path, tag);
    benchmark::DoNotOptimize(records);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

// The records of a decoded body, as selection hands them on.
std::vector<Value> Selected(const std::string& format) {
  const std::string& body = Body(format);
  const SourceTypeEnum type = TypeOf(format);
  if (format == "xml") {
    auto tree = tovalo::pipeline::ToMap(type, body);
    auto records = tovalo::pipeline::extractSliceFromMap(
        std::move(*tree), std::vector<std::string>{"root", "items"}, "item");
    return std::move(*records);
  }
  return std::move(*tovalo::pipeline::ToMapList(type, body));
}

// Keying the records by id and code and filing them in the message.
void BM_Key(benchmark::State& state, const std::string& format) {
  if (Body(format).empty()) return state.SkipWithError("no body");
  const std::vector<Value> records = Selected(format);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Value> copy = records;
    state.ResumeTiming();
    auto message = tovalo::pipeline::ToClientJSON(std::move(copy), {"id", "code"}, "-", false, "",
                                                  Value::EmptyMap());
    benchmark::DoNotOptimize(message);
    state.PauseTiming();
    { auto drop = std::move(message); }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Body(format).size()));
}

// Writing the message's JSON text.
void BM_Write(benchmark::State& state, const std::string& format) {
  if (Body(format).empty()) return state.SkipWithError("no body");
  const auto message = tovalo::pipeline::ToClientJSON(Selected(format), {"id", "code"}, "-", false,
                                                      "", Value::EmptyMap());
  for (auto _ : state) {
    auto json = message.ToJson();
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Body(format).size()));
}

// The whole transform plus writing, as one pipeline run does it.
void BM_Run(benchmark::State& state, const std::string& format) {
  const std::string& body = Body(format);
  if (body.empty()) return state.SkipWithError("no body");
  tovalo::config::DataPipeline pipeline;
  pipeline.SourceType = TypeOf(format);
  pipeline.PrimaryFields = {"id", "code"};
  pipeline.Separator = std::string(1, '-');  // g++ 12 misreads assigning "-" here (-Wrestrict)
  if (format == "xml") {
    pipeline.DataPath = std::vector<std::string>{"root", "items"};
    pipeline.RecordTag = "item";
  }
  for (auto _ : state) {
    auto message = tovalo::pipeline::transform(pipeline, body);
    auto json = message->ToJson();
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

}  // namespace

#define TOVALO_STAGES(format)                                                                  \
  BENCHMARK_CAPTURE(BM_Decode, format, #format)->Unit(benchmark::kMillisecond)->Iterations(3); \
  BENCHMARK_CAPTURE(BM_Key, format, #format)->Unit(benchmark::kMillisecond)->Iterations(3);    \
  BENCHMARK_CAPTURE(BM_Write, format, #format)->Unit(benchmark::kMillisecond)->Iterations(3);  \
  BENCHMARK_CAPTURE(BM_Run, format, #format)->Unit(benchmark::kMillisecond)->Iterations(3)

TOVALO_STAGES(json);
TOVALO_STAGES(csv);
TOVALO_STAGES(xml);

BENCHMARK_MAIN();
