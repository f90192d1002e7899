/*
 * Starts the scripted HTTP server and turns its log back into requests. The constructor puts the
 * script and an empty log into a temporary folder, passes both paths to the child and waits for it
 * to listen. Each call of Requests() reads and parses the whole log again, so it keeps no position
 * between calls.
 */
#include "support/recording_server.h"

#include <unistd.h>

#include "core/json_reader.h"

namespace tovalo::testing {

std::vector<std::string> RecordedRequest::Values(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (n == name) out.push_back(v);
  }
  return out;
}

std::string PythonExe() {
  if (::access("/usr/bin/python3", X_OK) == 0) return "/usr/bin/python3";
  return "python3";
}

RecordingServer::RecordingServer(const std::string& script,
                                 const std::vector<std::string>& extraArgs) {
  WriteFile(dir_.File("script.json"), script);
  WriteFile(dir_.File("requests.log"), "");
  port_ = FreeTcpPort();
  std::vector<std::string> argv = {PythonExe(), SourceDir() + "/tests/servers/recording_http.py",
                                   "--port",    std::to_string(port_),
                                   "--log",     dir_.File("requests.log"),
                                   "--script",  dir_.File("script.json")};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  process_ = std::make_unique<ChildProcess>(argv);
  started_ = process_->WaitForOutput("listening");
}

std::string RecordingServer::Url(const std::string& pathAndQuery) const {
  return "http://127.0.0.1:" + std::to_string(port_) + pathAndQuery;
}

std::vector<RecordedRequest> RecordingServer::Requests() const {
  return ReadRecordedRequests(dir_.File("requests.log"));
}

std::vector<RecordedRequest> ReadRecordedRequests(const std::string& logPath) {
  std::vector<RecordedRequest> out;
  const std::string log = ReadFile(logPath);
  // Only lines ended by a newline are parsed, so a record the server is still writing is left for
  // a later call.
  for (size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
    Result<Value> record = core::ParseJson(std::string_view(log).substr(start, end - start));
    if (!record) continue;
    RecordedRequest r;
    r.line = std::string(record->Find("line")->asText());
    if (const Value* at = record->Find("at"); at != nullptr && at->isNumber())
      r.at = at->asNumber();
    for (const Value& h : record->Find("headers")->items()) {
      r.headers.emplace_back(h.items()[0].asText(), h.items()[1].asText());
    }
    // The server writes the body as Latin-1 text, one code point a byte;
    // turn the UTF-8 of the log back into those bytes.
    std::string_view text = record->Find("body")->asText();
    for (size_t i = 0; i < text.size(); ++i) {
      const unsigned char c = text[i];
      if (c < 0x80 || i + 1 == text.size()) {
        r.body += static_cast<char>(c);
      } else {
        // Two UTF-8 bytes make one body byte, and ++i steps over the second. For example c3 a9
        // gives (03 << 6) | 29 in hex, which is e9.
        r.body += static_cast<char>(((c & 0x1f) << 6) | (text[++i] & 0x3f));
      }
    }
    // Without a boolean here the request keeps its default of false.
    if (const Value* resumed = record->Find("tls_resumed"); resumed && resumed->isBool()) {
      r.tlsResumed = resumed->asBool();
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace tovalo::testing
