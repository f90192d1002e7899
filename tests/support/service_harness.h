#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

// The running service end to end: the built binary as a daemon, the
// Sendaro-compatible receiver from tools/, and helpers that write pipeline
// files and read the log.
namespace tovalo::testing {

// One pipeline of a pipeline file. `extra` is added as further members of
// the pipeline object (for example R"("dataPath": ["a"], "recordTag": "r")").
struct PipelineSpec {
  std::string name;
  std::string source;
  std::string sourceType = "JSON";
  std::string sendaroUrl;
  std::string primaryFields = R"(["id"])";
  std::string isMultiple = "false";
  std::string extra;
  std::string cronPattern = "@every 1s";
  std::string timezone = "UTC";
};

// The pipeline file's text for `pipelines`, in order.
std::string PipelineFile(const std::vector<PipelineSpec>& pipelines);

// One message as the receiver got it.
struct ReceivedMessage {
  std::string type;     // the path after /send/, decoded
  std::string query;    // as received, still form-encoded
  std::string message;  // the exact text
};

// tools/sendaro_receiver on a free port of 127.0.0.1 in the given fault mode,
// appending every message it gets to a file. Stopped when destroyed.
class Receiver {
 public:
  explicit Receiver(const std::string& mode = "normal");
  // On `port` (from FreeTcpPort), for a receiver that comes up later than
  // the service that sends to it.
  Receiver(const std::string& mode, int port);
  bool started() const { return started_; }
  int port() const { return port_; }
  // "ws://127.0.0.1:<port>"
  std::string Url() const;
  std::vector<ReceivedMessage> Messages() const;

 private:
  TempDir dir_;
  int port_ = 0;
  bool started_ = false;
  std::unique_ptr<ChildProcess> process_;
};

// One line of the service's log, split into its time stamp and its text.
struct LogLine {
  std::string stamp;  // "YYYY/MM/DD hh:mm:ss"
  std::string text;
};

// `tovalo run -d -c <file> -l <log>` over the given pipeline file text,
// started in a fresh directory, with the short connection limits of
// ShortLimitsTovaloExe. Killed when destroyed.
class Service {
 public:
  // `extraArgs` follow the usual options of `run`; `env` is added to the
  // environment.
  explicit Service(const std::string& pipelineFile, const std::string& logPath = "",
                   const std::vector<std::string>& extraArgs = {},
                   const std::map<std::string, std::string>& env = {});

  ChildProcess& process() { return *process_; }
  const std::string& logPath() const { return logPath_; }
  // The pipeline file the service was started with (rewritten by reload tests).
  std::string pipelinePath() const { return dir_.File("pipelines.json"); }
  std::string Log() const { return ReadFile(logPath_); }
  // The complete lines of the log; fails the test on a line without the
  // time stamp in front.
  std::vector<LogLine> Lines() const;
  // Lines whose text is exactly `text`, and lines whose text starts with
  // `prefix`.
  int CountExact(const std::string& text) const;
  int CountPrefix(const std::string& prefix) const;
  // Waits until the log holds at least `n` lines whose text starts with
  // `prefix`.
  bool WaitForPrefix(const std::string& prefix, int n,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  TempDir dir_;
  std::string logPath_;
  std::unique_ptr<ChildProcess> process_;
};

// The outcome lines of a pipeline's runs.
std::string SuccessLine(const std::string& name);
std::string ErrorPrefix(const std::string& name);

}  // namespace tovalo::testing
