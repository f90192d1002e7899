// Stops of a busy service, over and over: 1,000 pipelines, most of them due
// every millisecond (half of those on https), stopped while runs start, end
// and wait for slots. Each
// stop must end with "Tovalo stopped" and status 0, and nothing on standard
// error: under AddressSanitizer a teardown race (a run's thread letting go of
// the environment while the process ends) shows as a report there, under
// ThreadSanitizer as a race.
//
// TOVALO_STOP_ROUNDS sets the number of stops (scripts/stop_stress.sh runs
// hundreds); CI runs a few.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "support/process.h"
#include "support/recording_server.h"
#include "support/service_harness.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tovalo::testing {
namespace {

int Rounds() {
  const char* text = std::getenv("TOVALO_STOP_ROUNDS");
  const int rounds = text != nullptr ? std::atoi(text) : 0;
  return rounds > 0 ? rounds : 6;
}

TEST(StopStressTest, StopsOfABusyServiceEndCleanly) {
  RecordingServer source(R"({"/ok.json": {"body": "[{\"id\": 1}]"}})");
  Receiver receiver;
  ASSERT_TRUE(source.started()) << source.error();
  ASSERT_TRUE(receiver.started());
  // An https source whose certificate nobody trusts: its runs fail in the
  // handshake, after the TLS library has made its state for the worker
  // thread. Such threads ending beside the process's exit once corrupted the
  // heap at stop.
  TempDir dir;
  const ProcessResult made = RunProcess(
      {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir.File("key.pem"),
       "-out", dir.File("cert.pem"), "-days", "1", "-subj", "/CN=127.0.0.1"});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  RecordingServer untrusted(R"({"/x.json": {"body": "[]"}})",
                            {"--tls", dir.File("cert.pem"), dir.File("key.pem")});
  ASSERT_TRUE(untrusted.started()) << untrusted.error();
  // Most runs fail at once on a refused source or in the handshake, so the
  // loop, the queue of waiting runs and the workers are as busy as they get;
  // a few go all the way to the receiver.
  const std::string refused = absl::StrCat("http://127.0.0.1:", FreeTcpPort(), "/x.json");
  const std::string https = absl::StrCat("https://127.0.0.1:", untrusted.port(), "/x.json");
  std::vector<PipelineSpec> pipelines;
  for (int i = 0; i < 1000; ++i) {
    const bool whole = i % 100 == 0;
    pipelines.push_back({.name = absl::StrCat("p", i),
                         .source = whole ? source.Url("/ok.json") : (i % 2 == 1 ? https : refused),
                         .sendaroUrl = receiver.Url(),
                         .cronPattern = whole ? "@every 200MS" : "@every 1MS"});
  }
  const std::string file = PipelineFile(pipelines);

  std::mt19937 random(20261215);
  for (int round = 0; round < Rounds(); ++round) {
    Service service(file);
    ASSERT_TRUE(service.WaitForPrefix("error: p", 50)) << round << "\n" << service.Log();
    // Stops land at different points of the runs' lives.
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 200));
    ::kill(service.process().pid(), SIGTERM);
    ASSERT_TRUE(WaitUntil([&] { return !service.process().Running(); }, std::chrono::seconds(60)))
        << round;
    const int status = service.process().Stop();
    const std::string err = service.process().Stderr();
    EXPECT_EQ(status, 0) << round << "\n" << err;
    // A sanitizer's report, or the C library's own word on a broken heap.
    // (The count of suppressed known leaks of the system's libraries that
    // the leak checker may print is no report.)
    for (const char* report :
         {"ERROR:", "WARNING:", "runtime error", "double free", "corruption", "free(): "}) {
      EXPECT_FALSE(absl::StrContains(err, report)) << round << "\n" << err;
    }
    const std::vector<LogLine> lines = service.Lines();
    ASSERT_FALSE(lines.empty()) << round;
    EXPECT_EQ(lines.back().text, "Tovalo stopped") << round;
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace tovalo::testing
