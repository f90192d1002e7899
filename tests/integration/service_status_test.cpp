// What the running service tells a supervisor that asked for it (systemd's
// NOTIFY_SOCKET): one status line when it started, when it stopped, and the
// line that ended a start that failed, so that `systemctl status` names it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "support/process.h"
#include "support/service_harness.h"

// Pipelines are written with designated initialisers that leave the
// defaults of PipelineSpec in place.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tovalo::testing {
namespace {

// The supervisor's end: a datagram socket at `path`.
class StatusListener {
 public:
  explicit StatusListener(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~StatusListener() { ::close(fd_); }
  bool bound() const { return bound_; }
  // The next message, or "" after `timeout`.
  std::string Next(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    pollfd waiting{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&waiting, 1, static_cast<int>(timeout.count())) != 1) return "";
    char buffer[8192];
    const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

std::vector<std::string> RunArgs(const std::string& config, const std::string& log) {
  return {TovaloExe(), "run", "--daemon", "--no-update-check", "--config", config, "--log", log};
}

TEST(ServiceStatusTest, TellsTheSupervisorStartStopAndTheCauseOfAFailedStart) {
  TempDir dir;
  const std::string socket = dir.File("notify");
  StatusListener listener(socket);
  ASSERT_TRUE(listener.bound());
  RunOptions options;
  options.workingDir = dir.path();
  options.env["NOTIFY_SOCKET"] = socket;
  options.env["TOVALO_STATUS_TEST_SECRET"] = "Nowhere/s3cr3t";

  const std::string good = PipelineFile({{.name = "yearly",
                                          .source = "http://127.0.0.1:1/x.json",
                                          .sendaroUrl = "ws://127.0.0.1:1",
                                          .cronPattern = "0 0 0 1 1 * *"}});
  struct Case {
    std::string name;
    std::string file;
    std::vector<std::string> want;  // the status lines, in order (the last a prefix)
    std::string log = "-";
  };
  const Case cases[] = {
      {"a start and a stop",
       good,
       {"STATUS=Started Tovalo...Just sit and relax", "STATUS=Stopping Tovalo...",
        "STATUS=Tovalo stopped"}},
      {"a log file that cannot be opened",
       good,
       {"STATUS=error setting up log file"},
       dir.File("missing/tovalo.log")},
      {"a file with a syntax fault",
       "{\"pipelines\": [\n  {\"name\": \"x\",\n",
       {"STATUS=error loading pipeline configuration" + dir.File("pipelines.json") +
        ": invalid JSON: unexpected end of input at line 3, column 1"}},
      // The schema's report spans lines and lists every zone: the status is
      // one line, cut.
      {"a report of many lines",
       PipelineFile({{.name = "one",
                      .source = "http://127.0.0.1:1/x.json",
                      .sourceType = "YAML",
                      .sendaroUrl = "ws://127.0.0.1:1",
                      .timezone = "${TOVALO_STATUS_TEST_SECRET}"}}),
       {"STATUS=error loading pipeline configuration"}},
  };
  for (const Case& c : cases) {
    const std::string config = dir.File("pipelines.json");
    WriteFile(config, c.file);
    ChildProcess service(RunArgs(config, c.log), options);
    if (c.want.size() > 1) {
      ASSERT_TRUE(service.WaitForOutput("Started Tovalo")) << c.name << "\n" << service.Stderr();
      EXPECT_EQ(listener.Next(), c.want[0]) << c.name;
      EXPECT_EQ(service.Stop(SIGTERM), 0) << c.name << "\n" << service.Stderr();
      for (size_t i = 1; i < c.want.size(); ++i) EXPECT_EQ(listener.Next(), c.want[i]) << c.name;
      continue;
    }
    EXPECT_TRUE(WaitUntil([&] { return !service.Running(); })) << c.name;
    EXPECT_EQ(service.Stop(), 1) << c.name << "\n" << service.Stderr();
    const std::string status = listener.Next();
    EXPECT_TRUE(absl::StartsWith(status, c.want[0])) << c.name << "\n" << status;
    EXPECT_FALSE(absl::StrContains(status, "\n")) << c.name << "\n" << status;
    EXPECT_FALSE(absl::StrContains(status, "s3cr3t")) << c.name << "\n" << status;
    // What the log says, on one line.
    std::string logged = service.Stderr();
    logged = logged.substr(logged.find("error "));
    while (!logged.empty() && logged.back() == '\n') logged.pop_back();
    for (char& ch : logged) ch = ch == '\n' ? ' ' : ch;
    if (logged.size() <= 1000) {
      EXPECT_EQ(status, "STATUS=" + logged) << c.name;
    } else {
      EXPECT_EQ(status, "STATUS=" + logged.substr(0, 1000) + "...") << c.name;
    }
  }
}

}  // namespace
}  // namespace tovalo::testing
