// The spool end to end: the built binary with --spool against a receiver on
// 127.0.0.1 that is away, comes back, and a service killed and started again
// over the same folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "spool/spool_store.h"
#include "support/process.h"
#include "support/recording_server.h"
#include "support/service_harness.h"

namespace tovalo::testing {
namespace {

namespace fs = std::filesystem;

const std::string kKept = " (message kept in the spool)";

// A source whose answer to the n-th request of a path carries n as its one
// record's id, so each run's message is its own.
std::string NumberedScript(const std::vector<std::string>& paths) {
  std::string out = "{";
  for (const std::string& path : paths) {
    if (out.size() > 1) out += ",";
    absl::StrAppend(&out, "\"", path, R"(": {"numbered": true, "body": "[{\"id\": \"{n}\"}]"})");
  }
  return out + "}";
}

PipelineSpec Numbered(const std::string& name, const RecordingServer& source,
                      const std::string& path, int receiverPort) {
  PipelineSpec spec;
  spec.name = name;
  spec.source = source.Url(path);
  spec.sendaroUrl = absl::StrCat("ws://127.0.0.1:", receiverPort);
  return spec;
}

// Exactly what the run that got answer `n` sends.
std::string MessageOf(const PipelineSpec& p, int n) {
  return absl::StrCat(R"({"isMultiple":false,"meta":{"cronPattern":")", p.cronPattern,
                      R"(","primaryFields":["id"],"separator":"","source":")", p.source,
                      R"("},"data":{")", n, R"(":{"id":")", n, R"("}}})");
}

std::vector<std::string> TextsOfType(const Receiver& receiver, const std::string& type) {
  std::vector<std::string> out;
  for (const ReceivedMessage& m : receiver.Messages()) {
    if (m.type == type) out.push_back(m.message);
  }
  return out;
}

int CountKept(const Service& service, const std::string& name) {
  int n = 0;
  for (const LogLine& line : service.Lines()) {
    n += absl::StartsWith(line.text, ErrorPrefix(name)) && absl::EndsWith(line.text, kKept);
  }
  return n;
}

// A service over `file` with the spool at `folder`, killed with SIGKILL once
// three runs of `name` kept their messages there.
void KeepThreeThenKill(const std::string& file, const std::string& folder,
                       const std::string& name) {
  Service service(file, "", {"--spool", folder});
  ASSERT_TRUE(WaitUntil([&] { return CountKept(service, name) >= 3; }, std::chrono::seconds(30)))
      << service.Log();
  service.process().Stop(SIGKILL);
}

std::vector<std::string> MessageFiles(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (entry.path().extension() == ".msg") out.push_back(entry.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SpoolIntegrationTest, ReceiverAwayForThreeRunsThenBackGetsAllFourInOrderByteForByte) {
  RecordingServer source(NumberedScript({"/orders.json"}));
  ASSERT_TRUE(source.started()) << source.error();
  const int port = FreeTcpPort();
  TempDir spool;
  const PipelineSpec orders = Numbered("orders", source, "/orders.json", port);
  Service service(PipelineFile({orders}), "", {"--spool", spool.File("spool")});

  ASSERT_TRUE(
      WaitUntil([&] { return CountKept(service, "orders") >= 3; }, std::chrono::seconds(30)))
      << service.Log();
  EXPECT_TRUE(absl::StrContains(service.Log(),
                                absl::StrCat("error: orders: dial: connect to 127.0.0.1:", port,
                                             ": Connection refused (message kept in the spool)\n")))
      << service.Log();
  Receiver receiver("normal", port);
  ASSERT_TRUE(receiver.started());
  ASSERT_TRUE(WaitUntil([&] { return TextsOfType(receiver, "orders").size() >= 4; },
                        std::chrono::seconds(30)))
      << service.Log();
  ASSERT_TRUE(service.WaitForPrefix("orders: spool delivered, ", 1)) << service.Log();

  const std::vector<std::string> got = TextsOfType(receiver, "orders");
  const int kept = CountKept(service, "orders");
  // Every run's message once, in the order of the runs, exactly as the run
  // made it: nothing of the spool's own in the bytes.
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], MessageOf(orders, static_cast<int>(i) + 1)) << "message " << i;
  }
  EXPECT_GE(kept, 3);
  EXPECT_TRUE(MessageFiles(spool.File("spool/p_orders")).empty());
}

TEST(SpoolIntegrationTest, KilledWhileTheSpoolHoldsMessagesARestartDeliversThemInOrder) {
  RecordingServer source(NumberedScript({"/orders.json"}));
  ASSERT_TRUE(source.started()) << source.error();
  const int port = FreeTcpPort();
  TempDir spool;
  const PipelineSpec orders = Numbered("orders", source, "/orders.json", port);
  const std::string file = PipelineFile({orders});
  ASSERT_NO_FATAL_FAILURE(KeepThreeThenKill(file, spool.File("spool"), "orders"));
  Receiver receiver("normal", port);
  ASSERT_TRUE(receiver.started());
  Service second(file, "", {"--spool", spool.File("spool")});
  ASSERT_TRUE(WaitUntil([&] { return TextsOfType(receiver, "orders").size() >= 4; },
                        std::chrono::seconds(30)))
      << second.Log();
  const std::vector<std::string> got = TextsOfType(receiver, "orders");
  // The three kept before the kill come first and in order. A run the kill
  // cut short may have taken an answer whose message was never kept, so
  // later numbers may skip one, never go back.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(got[i], MessageOf(orders, i + 1)) << "message " << i;
  int last = 3;
  for (size_t i = 3; i < got.size(); ++i) {
    bool found = false;
    for (int n = last + 1; n <= last + 3 && !found; ++n) {
      if (got[i] == MessageOf(orders, n)) {
        last = n;
        found = true;
      }
    }
    EXPECT_TRUE(found) << "message " << i << " out of order: " << got[i];
  }
}

TEST(SpoolIntegrationTest, ADamagedFileIsMovedAsideAndTheOthersAreDelivered) {
  RecordingServer source(NumberedScript({"/orders.json"}));
  ASSERT_TRUE(source.started()) << source.error();
  const int port = FreeTcpPort();
  TempDir spool;
  const PipelineSpec orders = Numbered("orders", source, "/orders.json", port);
  const std::string file = PipelineFile({orders});
  ASSERT_NO_FATAL_FAILURE(KeepThreeThenKill(file, spool.File("spool"), "orders"));
  const std::vector<std::string> files = MessageFiles(spool.File("spool/p_orders"));
  ASSERT_GE(files.size(), 3u);
  std::string damaged = ReadFile(files[1]);
  damaged.back() ^= 0x20;
  WriteFile(files[1], damaged);

  Receiver receiver("normal", port);
  ASSERT_TRUE(receiver.started());
  Service second(file, "", {"--spool", spool.File("spool")});
  ASSERT_TRUE(WaitUntil([&] { return TextsOfType(receiver, "orders").size() >= 3; },
                        std::chrono::seconds(30)))
      << second.Log();
  const std::vector<std::string> got = TextsOfType(receiver, "orders");
  EXPECT_EQ(got[0], MessageOf(orders, 1));
  EXPECT_EQ(got[1], MessageOf(orders, 3));
  ASSERT_TRUE(second.WaitForPrefix("orders: spool: damaged file " + files[1], 1)) << second.Log();
  EXPECT_TRUE(absl::StrContains(second.Log(), "(a checksum that does not match) moved to " +
                                                  spool.File("spool/damaged/p_orders-")))
      << second.Log();
  ASSERT_EQ(MessageFiles(spool.File("spool/damaged")).size(), 1u);
  EXPECT_EQ(ReadFile(MessageFiles(spool.File("spool/damaged"))[0]), damaged);
}

TEST(SpoolIntegrationTest, AGracefulStopEndsTheRetriesAndKeepsTheMessages) {
  RecordingServer source(NumberedScript({"/orders.json"}));
  ASSERT_TRUE(source.started()) << source.error();
  TempDir spool;
  const PipelineSpec orders = Numbered("orders", source, "/orders.json", FreeTcpPort());
  Service service(PipelineFile({orders}), "", {"--spool", spool.File("spool")});
  ASSERT_TRUE(
      WaitUntil([&] { return CountKept(service, "orders") >= 2; }, std::chrono::seconds(30)))
      << service.Log();
  EXPECT_EQ(service.process().Stop(SIGTERM), 0) << service.Log();
  EXPECT_EQ(service.CountExact("Tovalo stopped"), 1) << service.Log();
  EXPECT_GE(MessageFiles(spool.File("spool/p_orders")).size(), 2u);
}

// A receiver that closes first (a server shutting down) took nothing: no run
// and no spool delivery counts as done, every message stays, and a receiver
// that takes them gets them all, in order.
TEST(SpoolIntegrationTest, AReceiverThatClosesFirstTakesNothingAndTheMessagesStay) {
  RecordingServer source(NumberedScript({"/orders.json"}));
  ASSERT_TRUE(source.started()) << source.error();
  const int port = FreeTcpPort();
  TempDir spool;
  const PipelineSpec orders = Numbered("orders", source, "/orders.json", port);
  auto goingAway = std::make_unique<Receiver>("close-first", port);
  ASSERT_TRUE(goingAway->started());
  Service service(PipelineFile({orders}), "", {"--spool", spool.File("spool")});
  ASSERT_TRUE(
      WaitUntil([&] { return CountKept(service, "orders") >= 3; }, std::chrono::seconds(30)))
      << service.Log();
  EXPECT_TRUE(absl::StrContains(
      service.Log(),
      "error: orders: websocket: the receiver closed the connection first with code 1001 "
      "(\"going away\"); the message may not have been taken (message kept in the spool)\n"))
      << service.Log();
  EXPECT_EQ(service.CountExact(SuccessLine("orders")), 0) << service.Log();
  EXPECT_EQ(service.CountPrefix("orders: spool delivered"), 0) << service.Log();
  EXPECT_GE(MessageFiles(spool.File("spool/p_orders")).size(), 2u);
  EXPECT_TRUE(goingAway->Messages().empty());

  goingAway.reset();
  Receiver receiver("normal", port);
  ASSERT_TRUE(receiver.started());
  ASSERT_TRUE(service.WaitForPrefix("orders: spool delivered, ", 1)) << service.Log();
  const std::vector<std::string> got = TextsOfType(receiver, "orders");
  ASSERT_GE(got.size(), 3u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], MessageOf(orders, static_cast<int>(i) + 1)) << "message " << i;
  }
}

// A receiver that never answers the handshake holds the spool's deliverer,
// never a run: the pipeline's runs end at once with their messages kept, the
// other pipeline runs every time, and a stop ends at once with status 0.
TEST(SpoolIntegrationTest, AReceiverThatNeverAnswersHoldsNoRun) {
  RecordingServer source(NumberedScript({"/stuck.json", "/good.json"}));
  ASSERT_TRUE(source.started()) << source.error();
  Receiver silent("no-answer");
  Receiver good("normal");
  ASSERT_TRUE(silent.started() && good.started());
  TempDir spool;
  PipelineSpec stuck = Numbered("stuck", source, "/stuck.json", silent.port());
  PipelineSpec healthy = Numbered("good", source, "/good.json", good.port());
  stuck.cronPattern = healthy.cronPattern = "@every 500MS";
  Service service(PipelineFile({stuck, healthy}), "", {"--spool", spool.File("spool")});
  // The first run waits out the dial limit (2 s here); every later one is
  // kept at once behind it while a deliverer waits on the receiver.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return CountKept(service, "stuck") >= 12 && service.CountExact(SuccessLine("good")) >= 12;
      },
      std::chrono::seconds(30)))
      << service.Log();
  EXPECT_TRUE(absl::StrContains(service.Log(),
                                "error: stuck: spool: a delivery of this "
                                "pipeline's messages is in progress (message "
                                "kept in the spool)\n"))
      << service.Log();
  EXPECT_EQ(service.CountPrefix(ErrorPrefix("good")), 0) << service.Log();
  for (const LogLine& line : service.Lines()) {
    EXPECT_FALSE(absl::StrContains(line.text, "run skipped")) << line.text;
  }
  EXPECT_EQ(service.process().Stop(SIGTERM), 0) << service.Log();
  EXPECT_EQ(service.CountExact("Tovalo stopped"), 1) << service.Log();
  EXPECT_GE(MessageFiles(spool.File("spool/p_stuck")).size(), 10u);
}

// One process at a time writes a spool: `once` beside the service refuses
// the folder the service holds, naming the holder, and takes it once the
// service is gone.
TEST(SpoolIntegrationTest, OnceRefusesAFolderTheServiceHolds) {
  RecordingServer source(NumberedScript({"/orders.json"}));
  ASSERT_TRUE(source.started()) << source.error();
  TempDir dir;
  const PipelineSpec orders = Numbered("orders", source, "/orders.json", FreeTcpPort());
  const std::string file = PipelineFile({orders});
  WriteFile(dir.File("pipelines.json"), file);
  auto service =
      std::make_unique<Service>(file, "", std::vector<std::string>{"--spool", dir.File("spool")});
  ASSERT_TRUE(
      WaitUntil([&] { return CountKept(*service, "orders") >= 1; }, std::chrono::seconds(30)))
      << service->Log();
  const std::vector<std::string> once = {
      TovaloExe(), "once",           "orders", "-c", dir.File("pipelines.json"),
      "--spool",   dir.File("spool")};
  ProcessResult refused = RunProcess(once);
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_TRUE(absl::StrContains(
      refused.err, absl::StrCat("error opening the spool ", dir.File("spool"), ": in use by pid ",
                                service->process().pid(), " ")))
      << refused.err;
  EXPECT_TRUE(absl::StrContains(refused.err, " run -d -c ")) << refused.err;
  service.reset();
  ProcessResult taken = RunProcess(once);
  EXPECT_EQ(taken.exitCode, 1) << taken.err;
  EXPECT_TRUE(absl::StrContains(taken.err, kKept)) << taken.err;
}

// What the superuser's `once` writes into the service's spool is the
// service user's, with the folder's group bits and never readable by others;
// the lock too.
TEST(SpoolIntegrationTest, TheSuperusersOnceLeavesFilesOfTheFoldersOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser, to give files away";
  RecordingServer source(NumberedScript({"/orders.json"}));
  ASSERT_TRUE(source.started()) << source.error();
  TempDir dir;
  WriteFile(dir.File("pipelines.json"),
            PipelineFile({Numbered("orders", source, "/orders.json", FreeTcpPort())}));
  const std::string folder = dir.File("spool");
  fs::create_directory(folder);
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  fs::permissions(folder, fs::perms(0770));
  ProcessResult kept = RunProcess(
      {TovaloExe(), "once", "orders", "-c", dir.File("pipelines.json"), "--spool", folder});
  EXPECT_EQ(kept.exitCode, 1);
  ASSERT_TRUE(absl::StrContains(kept.err, kKept)) << kept.err;
  std::vector<std::string> written = MessageFiles(folder + "/p_orders");
  ASSERT_EQ(written.size(), 1u);
  written.push_back(folder + "/p_orders");
  written.push_back(folder + "/lock");
  for (const std::string& path : written) {
    struct stat status {};
    ASSERT_EQ(::lstat(path.c_str(), &status), 0) << path;
    EXPECT_EQ(status.st_uid, 65534u) << path;
    EXPECT_EQ(status.st_gid, 65534u) << path;
    EXPECT_EQ(status.st_mode & 0007, 0u) << path << ": nothing for others";
  }
}

// Messages are kept by name: with the spool, a name given twice is refused
// at start (and the service without the spool still takes it).
TEST(SpoolIntegrationTest, ANameGivenTwiceIsRefusedWithTheSpool) {
  RecordingServer source(NumberedScript({"/a.json", "/b.json"}));
  ASSERT_TRUE(source.started()) << source.error();
  TempDir spool;
  const int port = FreeTcpPort();
  const std::string file = PipelineFile(
      {Numbered("twice", source, "/a.json", port), Numbered("twice", source, "/b.json", port)});
  Service refused(file, "", {"--spool", spool.File("spool")});
  ASSERT_TRUE(WaitUntil([&] { return !refused.process().Running(); }));
  EXPECT_EQ(refused.process().Stop(), 1);
  const std::string want =
      "the pipeline name \"twice\" is given to 2 pipelines: with --spool messages are kept and "
      "delivered by name, so each pipeline needs a name of its own";
  EXPECT_TRUE(absl::StrContains(refused.Log() + refused.process().Stderr(), want))
      << refused.Log() << refused.process().Stderr();
  Service without(file);
  ASSERT_TRUE(without.WaitForPrefix(ErrorPrefix("twice"), 2)) << without.Log();
}

TEST(SpoolIntegrationTest, TwoPipelinesSpoolsNeverMix) {
  RecordingServer source(NumberedScript({"/a.json", "/b.json"}));
  ASSERT_TRUE(source.started()) << source.error();
  const int port = FreeTcpPort();
  TempDir spool;
  const PipelineSpec a = Numbered("A", source, "/a.json", port);
  const PipelineSpec b = Numbered("a", source, "/b.json", port);
  Service service(PipelineFile({a, b}), "", {"--spool", spool.File("spool")});
  ASSERT_TRUE(
      WaitUntil([&] { return CountKept(service, "A") >= 2 && CountKept(service, "a") >= 2; },
                std::chrono::seconds(30)))
      << service.Log();
  // Names that differ only in case get folders of their own.
  EXPECT_FALSE(MessageFiles(spool.File("spool/" + spool::EscapePipelineName("A"))).empty());
  EXPECT_FALSE(MessageFiles(spool.File("spool/" + spool::EscapePipelineName("a"))).empty());
  Receiver receiver("normal", port);
  ASSERT_TRUE(receiver.started());
  ASSERT_TRUE(WaitUntil(
      [&] {
        return TextsOfType(receiver, "A").size() >= 3 && TextsOfType(receiver, "a").size() >= 3;
      },
      std::chrono::seconds(30)))
      << service.Log();
  for (const auto& [p, got] :
       {std::pair{a, TextsOfType(receiver, "A")}, std::pair{b, TextsOfType(receiver, "a")}}) {
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i], MessageOf(p, static_cast<int>(i) + 1)) << p.name << " message " << i;
    }
  }
}

TEST(SpoolIntegrationTest, ASpoolThatCannotStoreFailsTheRunClearly) {
  RecordingServer source(NumberedScript({"/orders.json"}));
  ASSERT_TRUE(source.started()) << source.error();
  const int port = FreeTcpPort();
  TempDir dir;
  const PipelineSpec orders = Numbered("orders", source, "/orders.json", port);
  WriteFile(dir.File("pipelines.json"), PipelineFile({orders}));

  // A file where the pipeline's folder should be: the same refusal as a
  // read-only folder, and one that holds when the tests run as root.
  fs::create_directory(dir.File("spool"));
  WriteFile(dir.File("spool/p_orders"), "");
  ProcessResult once = RunProcess({TovaloExe(), "once", "orders", "-c", dir.File("pipelines.json"),
                                   "--spool", dir.File("spool")});
  EXPECT_EQ(once.exitCode, 1) << once.err;
  EXPECT_TRUE(absl::StrContains(once.err,
                                absl::StrCat("error: orders: dial: connect to 127.0.0.1:", port,
                                             ": Connection refused; spool: cannot make the folder ",
                                             dir.File("spool/p_orders"))))
      << once.err;
  EXPECT_TRUE(absl::StrContains(once.err, "(message lost: the spool could not keep it)\n"))
      << once.err;
  EXPECT_FALSE(absl::StrContains(once.err, "kept in the spool")) << once.err;
  EXPECT_EQ(ReadFile(dir.File("spool/p_orders")), "");

  // A file where the spool should be: the service does not start.
  ProcessResult run =
      RunProcess({ShortLimitsTovaloExe(), "run", "-d", "-c", dir.File("pipelines.json"), "-l",
                  dir.File("log"), "--spool", dir.File("spool/p_orders")});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(absl::StrContains(run.err, "error opening the spool " + dir.File("spool/p_orders")))
      << run.err;

  // A disk that takes no more bytes: a file size limit of zero refuses every
  // write the way a full disk does (the signal it raises is ignored, so the
  // write fails instead). Standard error goes through a pipe, which the limit
  // does not touch, to the file the harness reads.
  fs::remove(dir.File("spool/p_orders"));
  ProcessResult full =
      RunProcess({"/bin/bash", "-c",
                  "set -o pipefail; (trap '' XFSZ; ulimit -f 0; exec \"$0\" \"$@\") 2>&1 | cat >&2",
                  TovaloExe(), "once", "orders", "-c", dir.File("pipelines.json"), "--spool",
                  dir.File("spool")});
  EXPECT_EQ(full.exitCode, 1) << full.err;
  EXPECT_TRUE(absl::StrContains(full.err,
                                "File too large (message lost: the spool could not "
                                "keep it)\n"))
      << full.err;
  EXPECT_TRUE(MessageFiles(dir.File("spool/p_orders")).empty());
  std::error_code error;
  EXPECT_TRUE(fs::is_empty(dir.File("spool/p_orders"), error)) << "no leftover";
}

TEST(SpoolIntegrationTest, AReadOnlySpoolFolderFailsTheRunClearly) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "running as root, where a read-only mode does not stop writes; "
                    "ASpoolThatCannotStoreFailsTheRunClearly covers the refusal";
  }
  RecordingServer source(NumberedScript({"/orders.json"}));
  ASSERT_TRUE(source.started()) << source.error();
  TempDir dir;
  const PipelineSpec orders = Numbered("orders", source, "/orders.json", FreeTcpPort());
  WriteFile(dir.File("pipelines.json"), PipelineFile({orders}));
  fs::create_directories(dir.File("spool/p_orders"));
  ::chmod(dir.File("spool/p_orders").c_str(), 0500);
  ProcessResult readOnly = RunProcess({TovaloExe(), "once", "orders", "-c",
                                       dir.File("pipelines.json"), "--spool", dir.File("spool")});
  ::chmod(dir.File("spool/p_orders").c_str(), 0700);
  EXPECT_EQ(readOnly.exitCode, 1);
  EXPECT_TRUE(absl::StrContains(readOnly.err,
                                "Permission denied (message lost: the spool could "
                                "not keep it)"))
      << readOnly.err;
}

TEST(SpoolIntegrationTest, OnceKeepsItsMessageAndTheNextOnceDeliversBothInOrder) {
  RecordingServer source(NumberedScript({"/orders.json"}));
  ASSERT_TRUE(source.started()) << source.error();
  const int port = FreeTcpPort();
  TempDir dir;
  const PipelineSpec orders = Numbered("orders", source, "/orders.json", port);
  WriteFile(dir.File("pipelines.json"), PipelineFile({orders}));
  const std::vector<std::string> once = {TovaloExe(),
                                         "once",
                                         "orders",
                                         "-c",
                                         dir.File("pipelines.json"),
                                         "--spool",
                                         dir.File("spool"),
                                         "--spool-max-bytes",
                                         "100000"};
  ProcessResult kept = RunProcess(once);
  EXPECT_EQ(kept.exitCode, 1);
  EXPECT_TRUE(absl::StrContains(kept.err, kKept)) << kept.err;

  Receiver receiver("normal", port);
  ASSERT_TRUE(receiver.started());
  ProcessResult delivered = RunProcess(once);
  EXPECT_EQ(delivered.exitCode, 0) << delivered.err;
  EXPECT_TRUE(absl::StrContains(delivered.err, "orders: spool delivered, 2 messages"))
      << delivered.err;
  const std::vector<std::string> got = TextsOfType(receiver, "orders");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], MessageOf(orders, 1));
  EXPECT_EQ(got[1], MessageOf(orders, 2));

  // A file size limit below the message, and no one ignoring the signal it
  // raises but the program itself: the write fails like a full disk, with a
  // line, instead of the signal ending the process. Standard error goes
  // through a pipe, which the limit does not touch.
  const PipelineSpec unreachable = Numbered("orders", source, "/orders.json", FreeTcpPort());
  WriteFile(dir.File("unreachable.json"), PipelineFile({unreachable}));
  ProcessResult limited =
      RunProcess({"/bin/bash", "-c",
                  "set -o pipefail; (trap - XFSZ; ulimit -f 0; exec \"$0\" \"$@\") 2>&1 | cat >&2",
                  TovaloExe(), "once", "orders", "-c", dir.File("unreachable.json"), "--spool",
                  dir.File("limited")});
  EXPECT_EQ(limited.exitCode, 1) << limited.err;
  EXPECT_TRUE(absl::StrContains(limited.err,
                                "File too large (message lost: the spool could not "
                                "keep it)\n"))
      << limited.err;

  ProcessResult wrong = RunProcess({TovaloExe(), "once", "orders", "-c", dir.File("pipelines.json"),
                                    "--spool", dir.File("spool"), "--spool-max-bytes", "0"});
  EXPECT_EQ(wrong.exitCode, 2);
  EXPECT_TRUE(absl::StrContains(wrong.err, "invalid value \"0\" for --spool-max-bytes"))
      << wrong.err;
}

}  // namespace
}  // namespace tovalo::testing
