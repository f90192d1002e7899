// Runs the transform of one pipeline run on a body file, for measuring it as
// a whole process: read the body, decode, select, key the records by id and
// code joined with "-", write the message bytes.
//
//   tovalo_transform BODY [--type JSON|CSV|XML] [--path KEY/KEY...] [--out FILE]
//
// The type defaults to the file's extension. JSON and CSV bodies are lists of
// records (no data path) unless --path gives one; an XML body holds its
// records at root/items/item.
// The message goes to FILE (default /dev/null) in pieces while it is written,
// as a run sends it; phase times go to stderr ("write" is the writing and the
// file writes together, "output" the closing of the file).
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_split.h"
#include "config/data_pipeline.h"
#include "pipeline/transform.h"
#include "platform/memory.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

bool ReadFile(const char* path, std::string& out) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  std::fseek(f, 0, SEEK_END);
  long size = std::ftell(f);
  std::fseek(f, 0, SEEK_SET);
  size_t got = 0;
  out.resize_and_overwrite(static_cast<size_t>(size), [&](char* data, size_t n) {
    tovalo::platform::PreferLargePages(data, n);
    got = std::fread(data, 1, n, f);
    return got;
  });
  std::fclose(f);
  return got == static_cast<size_t>(size);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s BODY [--type JSON|CSV|XML] [--path KEY/KEY...] [--out FILE]\n",
                 argv[0]);
    return 2;
  }
  std::string bodyPath = argv[1];
  std::string type;
  std::string outPath = "/dev/null";
  std::optional<std::vector<std::string>> dataPath;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--type") type = argv[i + 1];
    if (flag == "--out") outPath = argv[i + 1];
    if (flag == "--path") dataPath = absl::StrSplit(argv[i + 1], '/');
  }
  if (type.empty()) type = absl::AsciiStrToUpper(bodyPath.substr(bodyPath.rfind('.') + 1));

  tovalo::config::DataPipeline pipeline;
  pipeline.Name = "records";
  pipeline.Source = "http://127.0.0.1:8080/records";
  pipeline.CronPattern = "*/5 * * * * *";
  std::optional<tovalo::config::SourceTypeEnum> sourceType = tovalo::config::ParseSourceType(type);
  if (!sourceType) {
    std::fprintf(stderr, "unknown source type %s: JSON, XML or CSV\n", type.c_str());
    return 2;
  }
  pipeline.SourceType = *sourceType;
  pipeline.PrimaryFields = {"id", "code"};
  pipeline.Separator = "-";
  if (type == "XML") {
    pipeline.DataPath = std::vector<std::string>{"root", "items"};
    pipeline.RecordTag = "item";
  }
  if (dataPath) pipeline.DataPath = dataPath;

  auto t0 = Clock::now();
  std::string body;
  if (!ReadFile(bodyPath.c_str(), body)) {
    std::fprintf(stderr, "cannot read %s\n", bodyPath.c_str());
    return 1;
  }
  const size_t bodySize = body.size();
  auto t1 = Clock::now();
  // Handed over as a run hands it: gone once its records are decoded.
  auto message = tovalo::pipeline::transform(pipeline, std::move(body));
  if (!message) {
    std::fprintf(stderr, "transform: %s\n", message.error().message().c_str());
    return 1;
  }
  auto t2 = Clock::now();
  // As a run does: numbers checked first, then the text written in pieces
  // straight to where it goes, never held whole.
  if (auto checked = message->CheckWritable(); !checked) {
    std::fprintf(stderr, "write: %s\n", checked.error().message().c_str());
    return 1;
  }
  std::FILE* out = std::fopen(outPath.c_str(), "wb");
  if (out == nullptr) {
    std::fprintf(stderr, "cannot write %s\n", outPath.c_str());
    return 1;
  }
  auto written = message->WriteJson([out](std::string_view piece) -> tovalo::Status {
    if (std::fwrite(piece.data(), 1, piece.size(), out) != piece.size()) {
      return tovalo::Fail("cannot write the output");
    }
    return {};
  });
  if (!written) {
    std::fprintf(stderr, "write: %s\n", written.error().message().c_str());
    return 1;
  }
  auto t3 = Clock::now();
  if (std::fclose(out) != 0) {
    std::fprintf(stderr, "cannot write %s\n", outPath.c_str());
    return 1;
  }
  auto t4 = Clock::now();
  std::fprintf(stderr,
               "{\"body\":%zu,\"records\":%zu,\"out\":%zu,\"read\":%.0f,\"transform\":%.0f,"
               "\"write\":%.0f,\"output\":%.0f}\n",
               bodySize, message->Records, *written, Ms(t0, t1), Ms(t1, t2), Ms(t2, t3),
               Ms(t3, t4));
  return 0;
}
