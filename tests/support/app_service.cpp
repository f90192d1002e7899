/*
 * Runs a Python script as a child process that plays the app service on a local port, and returns
 * from the constructor once the script says it is listening or the wait ends. The script's request
 * log lies in the object's own folder, where tests read it back.
 */
#include "support/app_service.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace tovalo::testing {

StandInAppService::StandInAppService(std::vector<std::string> options, int port)
    : port_(port != 0 ? port : FreeTcpPort()) {
  // Debian's interpreter starts fastest; a version manager's shim may wrap it.
  const std::string python =
      ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  std::vector<std::string> argv = {python,       SourceDir() + "/tests/servers/app_service.py",
                                   "--port",     std::to_string(port_),
                                   "--requests", dir_.File("requests.log")};
  argv.insert(argv.end(), options.begin(), options.end());
  process_ = std::make_unique<ChildProcess>(argv);
  // A constructor cannot use ASSERT, so a failed start is recorded and the object still exists.
  if (!process_->WaitForOutput("listening on", std::chrono::seconds(30))) {
    ADD_FAILURE() << "the stand-in app service did not start: " << process_->Stderr();
  }
}

std::string StandInAppService::baseUrl() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::string StandInAppService::Requests() const { return ReadFile(dir_.File("requests.log")); }

}  // namespace tovalo::testing
