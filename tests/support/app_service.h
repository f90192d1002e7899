#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace tovalo::testing {

// The stand-in app service (tests/servers/app_service.py) on 127.0.0.1,
// started with `options` (its command-line options, e.g. {"--name", "1.2.0"})
// and killed when destroyed. Construction waits until it accepts connections
// and fails the test (ADD_FAILURE) when it does not come up.
class StandInAppService {
 public:
  explicit StandInAppService(std::vector<std::string> options = {}, int port = 0);

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string baseUrl() const;
  // The request lines it received so far, "GET <target>" one per line.
  std::string Requests() const;

 private:
  TempDir dir_;
  int port_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace tovalo::testing
