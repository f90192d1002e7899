// The container image of packaging/Dockerfile (built by scripts/image.sh) run
// with podman on this machine: it logs to standard error, answers /healthz,
// delivers a run to a queue on the host's loopback, reloads on a SIGHUP sent
// with the image's own `kill`, and stops on SIGTERM
// with status 0. Opt-in, since the image is built apart:
//
//   bash scripts/package.sh && bash scripts/image.sh
//   TOVALO_IMAGE_TEST=1 build/test/tests/integration_test --gtest_filter='ImageTest.*'
//
// TOVALO_IMAGE names another image; TOVALO_PODMAN_RUNTIME picks podman's OCI
// runtime (runc where crun refuses the machine's cgroups).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "support/process.h"
#include "support/recording_server.h"
#include "support/service_harness.h"

// Pipelines are written with designated initialisers that leave the
// defaults of PipelineSpec in place.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tovalo::testing {
namespace {

std::string EnvOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

std::vector<std::string> Podman(std::vector<std::string> args) {
  std::vector<std::string> argv = {"podman"};
  const std::string runtime = EnvOr("TOVALO_PODMAN_RUNTIME", "");
  if (!runtime.empty()) argv.insert(argv.end(), {"--runtime", runtime});
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

TEST(ImageTest, RunsLogsToStandardErrorAnswersHealthDeliversAndStops) {
  if (EnvOr("TOVALO_IMAGE_TEST", "") != "1") {
    GTEST_SKIP() << "needs the image of scripts/image.sh and podman; set TOVALO_IMAGE_TEST=1";
  }
  const std::string image = EnvOr("TOVALO_IMAGE", "localhost/tovalo:0.0.1-alpha.3");
  ASSERT_EQ(RunProcess(Podman({"image", "exists", image})).exitCode, 0)
      << image << " is not built: run scripts/image.sh";

  RecordingServer source(R"({"/orders.json": {"body": "[{\"id\": 1}, {\"id\": 2}]"}})");
  ASSERT_TRUE(source.started()) << source.error();
  Receiver receiver;
  ASSERT_TRUE(receiver.started());
  TempDir dir;
  const std::string config = dir.File("tovaloConfig.json");
  WriteFile(config, PipelineFile({{.name = "orders",
                                   .source = source.Url("/orders.json"),
                                   .sendaroUrl = receiver.Url(),
                                   .cronPattern = "@every 1s"}}));
  ::chmod(config.c_str(), 0644);
  const int port = FreeTcpPort();
  const std::string name = absl::StrCat("tovalo-image-test-", ::getpid());
  // The host's network, so that the container reaches the loopback servers
  // of the test; the metrics endpoint on a free port of loopback.
  ChildProcess container(
      Podman({"run", "--rm", "--name", name, "--network", "host", "--ulimit", "nofile=1024:1024",
              "--ulimit", "nproc=1024:1024", "-v", config + ":/etc/tovalo/tovaloConfig.json:ro",
              image, "--metrics-address", absl::StrCat("127.0.0.1:", port)}));

  // The log reaches the container's standard error, which podman passes on.
  ASSERT_TRUE(
      container.WaitForOutput("Started Tovalo...Just sit and relax", std::chrono::seconds(60)))
      << container.Stdout() << container.Stderr();
  ASSERT_TRUE(container.WaitForOutput(SuccessLine("orders"), std::chrono::seconds(30)))
      << container.Stderr();
  EXPECT_TRUE(WaitUntil([&] { return !receiver.Messages().empty(); }));
  ProcessResult health = RunProcess(
      {"python3", "-c",
       "import sys, urllib.request\n"
       "sys.stdout.write(urllib.request.urlopen(sys.argv[1], timeout=10).read().decode())\n",
       absl::StrCat("http://127.0.0.1:", port, "/healthz")});
  EXPECT_EQ(health.out, "ok") << health.err;

  // The image has a `kill` for the reload (the package's procps).
  ProcessResult hup = RunProcess(Podman({"exec", name, "kill", "-HUP", "1"}));
  EXPECT_EQ(hup.exitCode, 0) << hup.out << hup.err;
  EXPECT_TRUE(container.WaitForOutput("reloaded: 0 added, 0 removed, 0 changed, 1 unchanged"))
      << container.Stderr();

  // podman stop sends SIGTERM: a graceful stop, status 0.
  ProcessResult stopped = RunProcess(Podman({"stop", "--time", "40", name}));
  EXPECT_EQ(stopped.exitCode, 0) << stopped.err;
  EXPECT_TRUE(WaitUntil([&] { return !container.Running(); }, std::chrono::seconds(60)));
  EXPECT_EQ(container.Stop(), 0) << container.Stderr();
  EXPECT_TRUE(absl::StrContains(container.Stderr(), "Tovalo stopped")) << container.Stderr();
}

}  // namespace
}  // namespace tovalo::testing
