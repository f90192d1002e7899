/*
 * Runs the Python OAuth server as a child process and learns what it received by reading the log
 * file the server writes into this object's temporary folder.
 */
#include "support/oauth_server.h"

namespace tovalo::testing {

OAuthServer::OAuthServer(const std::string& clientId, const std::string& clientSecret) {
  WriteFile(dir_.File("requests.log"), "");
  port_ = FreeTcpPort();
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{PythonExe(), SourceDir() + "/tests/servers/oauth_http.py", "--port",
                               std::to_string(port_), "--log", dir_.File("requests.log"),
                               "--client-id", clientId, "--client-secret", clientSecret});
  // A server that stays silent until the timeout is only noted here, so tests have to check
  // started() before relying on it.
  started_ = process_->WaitForOutput("listening");
}

std::string OAuthServer::Url(const std::string& pathAndQuery) const {
  return "http://127.0.0.1:" + std::to_string(port_) + pathAndQuery;
}

std::vector<RecordedRequest> OAuthServer::Requests() const {
  return ReadRecordedRequests(dir_.File("requests.log"));
}

std::vector<RecordedRequest> OAuthServer::Requests(const std::string& prefix) const {
  std::vector<RecordedRequest> out;
  for (RecordedRequest& r : Requests()) {
    if (r.line.starts_with(prefix)) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace tovalo::testing
