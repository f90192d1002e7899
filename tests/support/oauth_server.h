#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/recording_server.h"

namespace tovalo::testing {

// tests/servers/oauth_http.py on a free port of 127.0.0.1: a token endpoint
// that knows one client (its paths and options are described in the
// server's file) and a source that takes only the tokens it issued. Stopped
// when destroyed.
class OAuthServer {
 public:
  OAuthServer(const std::string& clientId, const std::string& clientSecret);

  bool started() const { return started_; }
  std::string error() const { return process_->Stderr(); }
  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `pathAndQuery`.
  std::string Url(const std::string& pathAndQuery) const;
  // Every request received so far, oldest first.
  std::vector<RecordedRequest> Requests() const;
  // Of those, the requests whose request line starts with `prefix`
  // ("POST /token").
  std::vector<RecordedRequest> Requests(const std::string& prefix) const;

 private:
  TempDir dir_;
  int port_ = 0;
  bool started_ = false;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace tovalo::testing
