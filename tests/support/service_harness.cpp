/*
 * Drives the built program from end to end: PipelineFile writes its configuration, Receiver runs
 * the server that takes its messages, and Service runs the program itself. Both processes report
 * through files in temporary folders, which Messages() and Lines() read afresh on each call. Tests
 * follow progress by polling the log for lines built with SuccessLine and ErrorPrefix.
 */
#include "support/service_harness.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "core/json_reader.h"

namespace tovalo::testing {

std::string PipelineFile(const std::vector<PipelineSpec>& pipelines) {
  std::vector<std::string> objects;
  for (const PipelineSpec& p : pipelines) {
    // Values are pasted in without escaping, so they must not hold quotes or backslashes that JSON
    // would read differently. primaryFields is raw JSON, and `extra` is one or more whole members
    // without a leading comma.
    std::string object = absl::StrCat(
        R"({"name": ")", p.name, R"(", "cronPattern": ")", p.cronPattern, R"(", "source": ")",
        p.source, R"(", "sourceType": ")", p.sourceType,
        R"(", "httpMethod": "GET", "isMultiple": )", p.isMultiple, R"(, "primaryFields": )",
        p.primaryFields, R"(, "sendaroUrl": ")", p.sendaroUrl,
        R"(", "timestampPattern": "YYYY-MM-DDThh:mm:ssZ", "datePattern": "YYYY-MM-DD", )",
        R"("timezone": ")", p.timezone, "\"");
    if (!p.extra.empty()) absl::StrAppend(&object, ", ", p.extra);
    objects.push_back(object + "}");
  }
  return absl::StrCat("{\"pipelines\": [\n", absl::StrJoin(objects, ",\n"), "\n]}\n");
}

Receiver::Receiver(const std::string& mode) : Receiver(mode, FreeTcpPort()) {}

// With a chosen port, a receiver can come up at an address that a pipeline file already names.
Receiver::Receiver(const std::string& mode, int port) {
  port_ = port;
  WriteFile(dir_.File("messages.jsonl"), "");
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      BinaryDir() + "/tools/sendaro_receiver", "--port", std::to_string(port_), "--out",
      dir_.File("messages.jsonl"), "--mode", mode});
  started_ = process_->WaitForOutput("listening on");
}

std::string Receiver::Url() const { return "ws://127.0.0.1:" + std::to_string(port_); }

std::vector<ReceivedMessage> Receiver::Messages() const {
  std::vector<ReceivedMessage> out;
  const std::string lines = ReadFile(dir_.File("messages.jsonl"));
  for (size_t start = 0, end; (end = lines.find('\n', start)) != std::string::npos;
       start = end + 1) {
    Result<Value> record = core::ParseJson(std::string_view(lines).substr(start, end - start));
    if (!record) continue;
    out.push_back({std::string(record->Find("type")->asText()),
                   std::string(record->Find("query")->asText()),
                   std::string(record->Find("message")->asText())});
  }
  return out;
}

// The initializer of logPath_ calls dir_.File, so dir_ has to be declared before logPath_ in the
// class.
Service::Service(const std::string& pipelineFile, const std::string& logPath,
                 const std::vector<std::string>& extraArgs,
                 const std::map<std::string, std::string>& env)
    : logPath_(logPath.empty() ? dir_.File("tovalo.log") : logPath) {
  WriteFile(dir_.File("pipelines.json"), pipelineFile);
  RunOptions options;
  options.workingDir = dir_.path();
  options.env = env;
  std::vector<std::string> argv{ShortLimitsTovaloExe(),      "run", "-d",    "-c",
                                dir_.File("pipelines.json"), "-l",  logPath_};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  // Nothing waits for the program to be ready here; tests do that through the log, with
  // WaitForPrefix.
  process_ = std::make_unique<ChildProcess>(argv, options);
}

std::vector<LogLine> Service::Lines() const {
  std::vector<LogLine> out;
  const std::string log = Log();
  for (size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = log.substr(start, end - start);
    LogLine parsed;
    // "2026/12/14 06:00:02 error: k: x" splits into the stamp and "error: k: x". A line without a
    // stamp fails the test but does not stop the parsing.
    if (!RE2::FullMatch(line, R"((\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) (.*))", &parsed.stamp,
                        &parsed.text)) {
      ADD_FAILURE() << "log line without its time stamp: " << line;
      continue;
    }
    out.push_back(std::move(parsed));
  }
  return out;
}

int Service::CountExact(const std::string& text) const {
  int n = 0;
  for (const LogLine& line : Lines()) n += line.text == text;
  return n;
}

int Service::CountPrefix(const std::string& prefix) const {
  int n = 0;
  for (const LogLine& line : Lines()) n += absl::StartsWith(line.text, prefix);
  return n;
}

bool Service::WaitForPrefix(const std::string& prefix, int n,
                            std::chrono::milliseconds timeout) const {
  // The count covers the whole log, not just new lines. After two successes, waiting for the next
  // one takes n = 3.
  return WaitUntil([&] { return CountPrefix(prefix) >= n; }, timeout);
}

std::string SuccessLine(const std::string& name) {
  return "Successfully ran the pipeline for '" + name + "'";
}

// The closing colon keeps names apart: the prefix for "orders" does not match an error of
// "orders2".
std::string ErrorPrefix(const std::string& name) { return "error: " + name + ": "; }

}  // namespace tovalo::testing
