#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/process.h"

namespace tovalo::testing {

// One request as the recording server received it.
struct RecordedRequest {
  std::string line;                                          // "GET /x?q=1 HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;                                          // the exact bytes
  // When the whole request had arrived, in seconds of the server's monotonic
  // clock: only differences between requests mean anything.
  double at = 0;
  bool tlsResumed = false;  // over TLS: the connection resumed an earlier session

  // The values of every header line named exactly `name`.
  std::vector<std::string> Values(const std::string& name) const;
  bool Has(const std::string& name) const { return !Values(name).empty(); }
};

// The requests in a log file as recording_http.py writes it, oldest first.
std::vector<RecordedRequest> ReadRecordedRequests(const std::string& logPath);

// The Python interpreter for test servers: Debian's, where present, since
// version-manager shims add a second or more to every start.
std::string PythonExe();

// tests/servers/recording_http.py on a free port of 127.0.0.1, answering from
// `script` (its JSON format is described in the server's file). Stopped when
// destroyed.
class RecordingServer {
 public:
  explicit RecordingServer(const std::string& script,
                           const std::vector<std::string>& extraArgs = {});

  // False when the server did not come up; `error()` then says why.
  bool started() const { return started_; }
  std::string error() const { return process_->Stderr(); }
  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `pathAndQuery`.
  std::string Url(const std::string& pathAndQuery) const;
  // Every request received so far, oldest first. A request is recorded
  // before it is answered.
  std::vector<RecordedRequest> Requests() const;

 private:
  TempDir dir_;
  int port_ = 0;
  bool started_ = false;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace tovalo::testing
