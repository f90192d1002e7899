// The spool in front of a scripted queue: what a run's message meets when the
// queue is away, comes back, and when the service restarts over the same
// folder. Real files in a temporary folder; the retry thread on real time.
#include "spool/spool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/logger.h"
#include "pipeline/run.h"
#include "support/fake_clock.h"
#include "support/matchers.h"
#include "support/process.h"

namespace tovalo::spool {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using testing::ErrorIs;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::IsOk;
using ::testing::Not;
using testing::ReadFile;
using testing::TempDir;
using testing::WaitUntil;

// A queue that is up or down; takes and records messages while up.
class SwitchedQueue final : public pipeline::Publisher {
 public:
  Status Publish(const std::string& sendaroUrl, const Value& authData,
                 const std::string& messageType, std::string_view message) override {
    std::lock_guard lock(mutex_);
    ++attempts_;
    if (!up_) return Fail(cause_);
    taken_.push_back({sendaroUrl, messageType, std::string(message)});
    (void)authData;
    return {};
  }
  // As a connection takes a message: piece by piece while it is written. A
  // queue that is down breaks after the first piece.
  Status PublishPieces(const std::string& sendaroUrl, const Value& authData,
                       const std::string& messageType, const core::MessageWriter& write) override {
    std::lock_guard lock(mutex_);
    ++attempts_;
    ++streamed_;
    std::string message;
    Status written = write([&](std::string_view piece) -> Status {
      if (!up_ && !message.empty()) return Fail(cause_);
      message += piece;
      return {};
    });
    if (!up_) return written ? Fail(cause_) : written;
    if (!written) return written;
    taken_.push_back({sendaroUrl, messageType, std::move(message)});
    (void)authData;
    return {};
  }
  int streamed() {
    std::lock_guard lock(mutex_);
    return streamed_;
  }
  void Set(bool up, std::string cause = "connection refused") {
    std::lock_guard lock(mutex_);
    up_ = up;
    cause_ = std::move(cause);
  }
  struct Taken {
    std::string url;
    std::string type;
    std::string message;
    bool operator==(const Taken&) const = default;
  };
  std::vector<Taken> taken() {
    std::lock_guard lock(mutex_);
    return taken_;
  }
  int attempts() {
    std::lock_guard lock(mutex_);
    return attempts_;
  }

 private:
  std::mutex mutex_;
  bool up_ = true;
  std::string cause_;
  int attempts_ = 0;
  int streamed_ = 0;
  std::vector<Taken> taken_;
};

// The log directed to a file for the test's life.
class CapturedLog {
 public:
  CapturedLog() : file_(std::fopen(dir_.File("log").c_str(), "a+")) { core::SetLogOutput(file_); }
  ~CapturedLog() {
    core::SetLogOutput(nullptr);
    std::fclose(file_);
  }
  std::string Text() const {
    std::fflush(file_);
    return ReadFile(dir_.File("log"));
  }

 private:
  TempDir dir_;
  std::FILE* file_;
};

Value Auth() { return Value::Map({{"token", Value::Text("s3cret-token")}}); }

struct Fixture {
  TempDir dir;
  std::shared_ptr<SwitchedQueue> queue = std::make_shared<SwitchedQueue>();
  std::unique_ptr<Spool> Open(bool retry, uint64_t maxBytes = kDefaultMaxBytes) {
    Result<std::unique_ptr<Spool>> spool =
        Spool::Open({.folder = dir.File("spool"), .maxBytes = maxBytes, .retry = retry}, queue);
    EXPECT_THAT(spool, IsOk());
    return spool ? std::move(*spool) : nullptr;
  }
};

int MessageCount(const std::string& folder) {
  int n = 0;
  for (const auto& entry : fs::directory_iterator(folder)) n += entry.path().extension() == ".msg";
  return n;
}

Status Send(Spool& spool, const std::string& name, const std::string& message,
            const std::string& url = "ws://127.0.0.1:1") {
  return spool.publisher().Publish(url, Auth(), name, message);
}

TEST(SpoolTest, MessagesWaitWhileTheQueueIsAwayAndArriveInOrder) {
  CapturedLog log;
  Fixture f;
  std::unique_ptr<Spool> spool = f.Open(/*retry=*/false);
  ASSERT_NE(spool, nullptr);
  spool->SetTargets({{"orders", {"ws://127.0.0.1:1", Auth()}}}, true);

  // Up and empty: straight to the queue, nothing on disk.
  EXPECT_THAT(Send(*spool, "orders", "m0"), IsOk());
  f.queue->Set(false);
  for (const char* m : {"m1", "m2", "m3"}) {
    EXPECT_THAT(Send(*spool, "orders", m),
                ErrorIs("connection refused (message kept in the spool)"))
        << m;
  }
  EXPECT_EQ(spool->Figures().at(0).messages, 3u);
  f.queue->Set(true);
  EXPECT_THAT(Send(*spool, "orders", "m4"), IsOk());
  std::vector<std::string> messages;
  for (const auto& taken : f.queue->taken()) messages.push_back(taken.message);
  EXPECT_THAT(messages, ElementsAre("m0", "m1", "m2", "m3", "m4"));
  EXPECT_THAT(log.Text(), HasSubstr("orders: spool delivered, 4 messages\n"));
  EXPECT_EQ(spool->Figures().at(0).messages, 0u);
  EXPECT_EQ(spool->Figures().at(0).bytes, 0u);
}

TEST(SpoolTest, ASpoolThatStaysDownKeepsEveryNewMessageBehindTheOld) {
  Fixture f;
  std::unique_ptr<Spool> spool = f.Open(false);
  f.queue->Set(false, "the receiver closed the connection with 1011");
  EXPECT_THAT(Send(*spool, "orders", "a"), ErrorIs(EndsWith(kKeptSuffix)));
  const int attempts = f.queue->attempts();
  // The spool is not empty: the new message goes to its end and the head is
  // tried first, once.
  EXPECT_THAT(Send(*spool, "orders", "b"),
              ErrorIs("the receiver closed the connection with 1011 (message kept in the spool)"));
  EXPECT_EQ(f.queue->attempts(), attempts + 1);
  f.queue->Set(true);
  EXPECT_THAT(Send(*spool, "orders", "c"), IsOk());
  ASSERT_EQ(f.queue->taken().size(), 3u);
  EXPECT_EQ(f.queue->taken()[0].message, "a");
  EXPECT_EQ(f.queue->taken()[2].message, "c");
}

TEST(SpoolTest, TwoPipelinesNeverMix) {
  Fixture f;
  std::unique_ptr<Spool> spool = f.Open(false);
  spool->SetTargets({{"a", {"ws://a", Auth()}}, {"b", {"ws://b", Auth()}}}, true);
  f.queue->Set(false);
  EXPECT_THAT(Send(*spool, "a", "a1", "ws://a"), Not(IsOk()));
  EXPECT_THAT(Send(*spool, "b", "b1", "ws://b"), Not(IsOk()));
  EXPECT_THAT(Send(*spool, "a", "a2", "ws://a"), Not(IsOk()));
  f.queue->Set(true);
  EXPECT_THAT(Send(*spool, "b", "b2", "ws://b"), IsOk());
  EXPECT_THAT(Send(*spool, "a", "a3", "ws://a"), IsOk());
  using T = SwitchedQueue::Taken;
  EXPECT_THAT(f.queue->taken(),
              ElementsAre(T{"ws://b", "b", "b1"}, T{"ws://b", "b", "b2"}, T{"ws://a", "a", "a1"},
                          T{"ws://a", "a", "a2"}, T{"ws://a", "a", "a3"}));
}

TEST(SpoolTest, FiguresAreReadAPartAtATimeInNameOrder) {
  Fixture f;
  std::unique_ptr<Spool> spool = f.Open(false);
  spool->SetTargets(
      {{"c", {"ws://c", Auth()}}, {"a", {"ws://a", Auth()}}, {"b", {"ws://b", Auth()}}}, true);
  f.queue->Set(false);
  EXPECT_THAT(Send(*spool, "b", "b1", "ws://b"), Not(IsOk()));
  auto names = [](const std::vector<SpoolFigures>& figures) {
    std::vector<std::string> out;
    for (const SpoolFigures& one : figures) out.push_back(one.pipeline);
    return out;
  };
  struct Case {
    std::string name;
    std::optional<std::string> after;
    size_t limit;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"from the first", std::nullopt, 2, {"a", "b"}}, {"after a name", "a", 2, {"b", "c"}},
      {"after a name that is none", "bb", 5, {"c"}},   {"after the last", "c", 5, {}},
      {"all", std::nullopt, 10, {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(names(spool->Figures(c.after, c.limit)), ::testing::ContainerEq(c.want)) << c.name;
  }
  EXPECT_EQ(spool->Figures("a", 1).at(0).messages, 1u);
  EXPECT_EQ(names(spool->Figures()), names(spool->Figures(std::nullopt, 3)));
}

// A queue that records the TLS settings each message went over (nullptr:
// the defaults), up or down.
class TlsRecordingQueue final : public pipeline::Publisher {
 public:
  using Tls = std::shared_ptr<const net::TlsSettings>;
  struct Taken {
    std::string type;
    std::string message;
    Tls tls;
    bool operator==(const Taken&) const = default;
  };
  Status Publish(const std::string&, const Value&, const std::string& messageType,
                 std::string_view message) override {
    return Take(nullptr, messageType, message);
  }
  Status PublishPiecesOver(const Tls& tls, const std::string&, const Value&,
                           const std::string& messageType,
                           const core::MessageWriter& write) override {
    TOVALO_ASSIGN_OR_RETURN(const std::string message, pipeline::GatherMessage(write));
    return Take(tls, messageType, message);
  }
  Status PublishUnlessStoppedOver(const Tls& tls, const std::string&, const Value&,
                                  const std::string& messageType, std::string_view message,
                                  std::stop_token) override {
    return Take(tls, messageType, message);
  }
  void Set(bool up) {
    std::lock_guard lock(mutex_);
    up_ = up;
  }
  std::vector<Taken> taken() {
    std::lock_guard lock(mutex_);
    return taken_;
  }

 private:
  Status Take(const Tls& tls, const std::string& type, std::string_view message) {
    std::lock_guard lock(mutex_);
    if (!up_) return Fail("connection refused");
    taken_.push_back({type, std::string(message), tls});
    return {};
  }
  std::mutex mutex_;
  bool up_ = true;
  std::vector<Taken> taken_;
};

// Each pipeline's kept messages go over its own queue TLS settings, as the
// latest SetTargets gave them (a reload's new settings apply to the messages
// already waiting), never another pipeline's; the run's own message goes
// over the run's settings. Only the message is on disk.
TEST(SpoolTest, KeptMessagesGoOverTheirOwnPipelinesQueueSettings) {
  TempDir dir;
  auto queue = std::make_shared<TlsRecordingQueue>();
  testing::FakeClock clock(absl::FromUnixSeconds(1'800'000'000));
  Result<std::unique_ptr<Spool>> opened =
      Spool::Open({.folder = dir.File("spool"), .deliverers = 0, .clock = &clock}, queue);
  ASSERT_THAT(opened, IsOk());
  Spool& spool = **opened;
  const auto settings = [](const std::string& key) {
    return std::make_shared<const net::TlsSettings>(
        net::TlsSettings{.ServerName = key + ".example", .KeyPem = "key of " + key});
  };
  const TlsRecordingQueue::Tls a = settings("a"), b = settings("b"), aReloaded = settings("a2");
  const auto targets = [](const TlsRecordingQueue::Tls& forA, const TlsRecordingQueue::Tls& forB) {
    return std::map<std::string, DeliveryTarget>{
        {"a", {.sendaroUrl = "wss://q", .authData = Auth(), .sendaroTls = forA}},
        {"b", {.sendaroUrl = "wss://q", .authData = Auth(), .sendaroTls = forB}},
        {"plain", {.sendaroUrl = "wss://q", .authData = Auth()}}};
  };
  spool.SetTargets(targets(a, b), true);
  const auto run = [&spool](const TlsRecordingQueue::Tls& tls, const std::string& name,
                            const std::string& message) {
    return spool.publisher().PublishPiecesOver(
        tls, "wss://q", Auth(), name,
        [message](const core::TextSink& sink) { return sink(message); });
  };

  queue->Set(false);
  EXPECT_THAT(run(a, "a", "a1"), ErrorIs(EndsWith(kKeptSuffix)));
  EXPECT_THAT(run(b, "b", "b1"), ErrorIs(EndsWith(kKeptSuffix)));
  EXPECT_THAT(run(nullptr, "plain", "p1"), ErrorIs(EndsWith(kKeptSuffix)));
  // Nothing of the settings is written: no key, no name of theirs.
  for (const auto& entry : fs::recursive_directory_iterator(dir.File("spool"))) {
    if (!entry.is_regular_file()) continue;
    const std::string text = ReadFile(entry.path().string());
    EXPECT_THAT(text, AllOf(Not(HasSubstr("key of")), Not(HasSubstr(".example")))) << entry.path();
  }
  // A reload changed a's settings and left b's as they were.
  spool.SetTargets(targets(aReloaded, b), true);
  queue->Set(true);
  spool.DeliverDue();
  EXPECT_THAT(run(b, "b", "b2"), IsOk());

  using T = TlsRecordingQueue::Taken;
  std::vector<T> taken = queue->taken();
  std::sort(taken.begin(), taken.end(),
            [](const T& x, const T& y) { return x.message < y.message; });
  EXPECT_THAT(taken, ElementsAre(T{"a", "a1", aReloaded}, T{"b", "b1", b}, T{"b", "b2", b},
                                 T{"plain", "p1", nullptr}));
}

TEST(SpoolTest, TheDiskHoldsOnlyTheMessageAndTheSuffixSurvivesTheCut) {
  Fixture f;
  std::unique_ptr<Spool> spool = f.Open(false);
  f.queue->Set(false, std::string(5000, 'e'));
  Status sent = Send(*spool, "orders", "the message");
  ASSERT_THAT(sent, ErrorIs(EndsWith(kKeptSuffix)));
  EXPECT_LE(sent.error().message().size(), pipeline::kMaxErrorTextBytes);
  // The run's own cut leaves the line as it is.
  EXPECT_EQ(pipeline::CutErrorText(sent.error().message()), sent.error().message());
  EXPECT_THAT(sent.error().message(), HasSubstr(" more bytes) (message kept in the spool)"));

  for (const auto& entry : fs::recursive_directory_iterator(f.dir.File("spool"))) {
    if (entry.path().extension() != ".msg") continue;  // the folder's lock names only us
    const std::string content = ReadFile(entry.path().string());
    EXPECT_THAT(content, AllOf(Not(HasSubstr("s3cret")), Not(HasSubstr("127.0.0.1")),
                               EndsWith("\nthe message")))
        << entry.path();
  }
}

// A message goes out while it is written; one that the queue breaks off
// midway is kept whole, in the spool's own format, and delivered whole.
TEST(SpoolTest, AMessageCutShortOnTheWireIsKeptWholeAndDeliveredWhole) {
  Fixture f;
  std::unique_ptr<Spool> spool = f.Open(false);
  std::string whole;
  for (int i = 0; whole.size() < 300000; ++i) whole += "{\"id\":" + std::to_string(i) + "},";
  const core::MessageWriter write = [&whole](const core::TextSink& sink) -> Status {
    for (size_t at = 0; at < whole.size(); at += 65536) {
      TOVALO_RETURN_IF_ERROR(sink(std::string_view(whole).substr(at, 65536)));
    }
    return {};
  };
  f.queue->Set(false, "websocket: write: Broken pipe");
  EXPECT_THAT(spool->publisher().PublishPieces("ws://127.0.0.1:1", Auth(), "orders", write),
              ErrorIs("websocket: write: Broken pipe (message kept in the spool)"));
  EXPECT_EQ(f.queue->streamed(), 1) << "the direct send streams";
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(f.dir.File("spool"))) {
    if (entry.path().extension() == ".msg") files.push_back(ReadFile(entry.path().string()));
  }
  EXPECT_THAT(files, ElementsAre(EncodeStoredMessage(whole)));

  f.queue->Set(true);
  EXPECT_THAT(Send(*spool, "orders", "next"), IsOk());
  using T = SwitchedQueue::Taken;
  EXPECT_THAT(f.queue->taken(), ElementsAre(T{"ws://127.0.0.1:1", "orders", whole},
                                            T{"ws://127.0.0.1:1", "orders", "next"}));
}

TEST(SpoolTest, AFullShareDropsTheOldestAndAnUnwritableFolderLosesTheMessageClearly) {
  CapturedLog log;
  Fixture f;
  const uint64_t one = EncodeStoredMessage("m0").size();
  // Two pipelines share four messages' room: two each.
  std::unique_ptr<Spool> spool = f.Open(false, 4 * one);
  spool->SetTargets({{"a", {"ws://a", Auth()}}, {"b", {"ws://b", Auth()}}}, true);
  f.queue->Set(false);
  for (const char* m : {"m0", "m1", "m2", "m3"}) EXPECT_THAT(Send(*spool, "a", m), Not(IsOk()));
  EXPECT_THAT(log.Text(), HasSubstr("a: spool full, dropped the 1 oldest messages\n"));
  const std::vector<SpoolFigures> figures = spool->Figures();
  ASSERT_EQ(figures.size(), 2u);
  EXPECT_EQ(figures[0].pipeline, "a");
  EXPECT_EQ(figures[0].messages, 2u);
  EXPECT_EQ(figures[0].bytes, 2 * one);
  EXPECT_EQ(figures[0].dropped, 2u);

  // A file where b's folder should be: b's message cannot be kept, and the
  // line says so, never "kept".
  testing::WriteFile(f.dir.File("spool/") + EscapePipelineName("b"), "");
  Status lost = Send(*spool, "b", "b1");
  EXPECT_THAT(lost, ErrorIs(AllOf(HasSubstr("connection refused; spool: cannot make the folder"),
                                  EndsWith(kLostSuffix), Not(HasSubstr("kept in")))));
  // The new message joins a full share too: m2 makes room for it.
  f.queue->Set(true);
  EXPECT_THAT(Send(*spool, "a", "m4"), IsOk());
  std::vector<std::string> messages;
  for (const auto& taken : f.queue->taken()) messages.push_back(taken.message);
  EXPECT_THAT(messages, ElementsAre("m3", "m4"));
  EXPECT_EQ(spool->Figures().at(0).dropped, 3u);
}

// A kept message of a pipeline with state moved its state: no later run asks
// for its records again, and the drop line says so.
TEST(SpoolTest, ADropOfAPipelineWithStateSaysItsRecordsAreGone) {
  CapturedLog log;
  Fixture f;
  std::unique_ptr<Spool> spool = f.Open(false, 2 * EncodeStoredMessage("m0").size());
  spool->SetTargets(
      {{"orders", {.sendaroUrl = "ws://127.0.0.1:1", .authData = Auth(), .stateful = true}}}, true);
  f.queue->Set(false);
  for (const char* m : {"m0", "m1", "m2"}) EXPECT_THAT(Send(*spool, "orders", m), Not(IsOk()));
  EXPECT_THAT(log.Text(),
              HasSubstr("orders: spool full, dropped the 1 oldest messages; their records will "
                        "not be fetched again (the state moved past them)\n"));
}

TEST(SpoolTest, TheRetryThreadDeliversAfterARestartAndStopsPromptly) {
  CapturedLog log;
  Fixture f;
  {
    std::unique_ptr<Spool> first = f.Open(false);
    f.queue->Set(false);
    for (const char* m : {"x1", "x2"}) EXPECT_THAT(Send(*first, "orders", m), Not(IsOk()));
    EXPECT_THAT(Send(*first, "gone", "g1"), Not(IsOk()));
  }
  // A write a crash cut short, and a damaged file, beside the messages kept.
  const std::string folder = f.dir.File("spool/") + EscapePipelineName("orders");
  testing::WriteFile(folder + "/00000000000000000009.tmp", "half");
  testing::WriteFile(folder + "/00000000000000000003.msg", "tovalo-spool 1 2 00000000\nzz");

  f.queue->Set(false);
  std::unique_ptr<Spool> second = f.Open(true);
  second->SetTargets({{"orders", {"ws://now", Auth()}}}, true);
  EXPECT_THAT(log.Text(),
              HasSubstr("spool: " + f.dir.File("spool") + "/" + EscapePipelineName("gone") +
                        " holds 1 messages of a pipeline the file does not name; "
                        "left on disk"));
  // The first attempt is at once and fails; the next comes after the back-off.
  ASSERT_TRUE(WaitUntil(
      [&] { return log.Text().find("orders: spool retry failed") != std::string::npos; }));
  // The damaged file is found only when its turn comes, so it still counts.
  EXPECT_THAT(log.Text(), HasSubstr("orders: spool retry failed: connection refused (3 messages "
                                    "kept in the spool)"));
  f.queue->Set(true);
  ASSERT_TRUE(WaitUntil([&] { return f.queue->taken().size() == 2; }, std::chrono::seconds(10)));
  ASSERT_TRUE(WaitUntil(
      [&] { return log.Text().find("orders: spool delivered, 2 messages") != std::string::npos; }));
  using T = SwitchedQueue::Taken;
  // Delivered to the target the current file gives.
  EXPECT_THAT(f.queue->taken(),
              ElementsAre(T{"ws://now", "orders", "x1"}, T{"ws://now", "orders", "x2"}));
  EXPECT_THAT(log.Text(), HasSubstr("00000000000000000003.msg (a checksum that does not match) "
                                    "moved to " +
                                    f.dir.File("spool/damaged/")));
  EXPECT_TRUE(fs::exists(f.dir.File("spool/") + EscapePipelineName("gone")));
  EXPECT_FALSE(fs::exists(folder + "/00000000000000000009.tmp"));

  // Idle: nothing due, the thread sleeps; stopping it does not wait for a
  // back-off to end.
  f.queue->Set(false);
  EXPECT_THAT(Send(*second, "orders", "y"), Not(IsOk()));
  const auto before = std::chrono::steady_clock::now();
  second->StopRetrying();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
}

// A reload that removes (or renames) a pipeline with spooled messages says
// where they wait; they stay on disk for the name's return.
TEST(SpoolTest, AReloadThatDropsAPipelineWithMessagesSaysSo) {
  CapturedLog log;
  Fixture f;
  std::unique_ptr<Spool> spool = f.Open(false);
  spool->SetTargets({{"a", {"ws://a", Auth()}}, {"b", {"ws://b", Auth()}}}, true);
  f.queue->Set(false);
  EXPECT_THAT(Send(*spool, "b", "b1", "ws://b"), Not(IsOk()));
  EXPECT_THAT(Send(*spool, "b", "b2", "ws://b"), Not(IsOk()));
  spool->SetTargets({{"a", {"ws://a", Auth()}}, {"renamed", {"ws://b", Auth()}}}, true);
  EXPECT_THAT(log.Text(),
              HasSubstr("spool: " + f.dir.File("spool") + "/" + EscapePipelineName("b") +
                        " holds 2 messages of a pipeline the file does not name; "
                        "left on disk\n"));
  EXPECT_EQ(MessageCount(f.dir.File("spool/") + EscapePipelineName("b")), 2);
}

TEST(SpoolRetryDelayTest, DoublesToFiveMinutesWithAFifthOfJitterEitherWay) {
  struct Case {
    const char* name;
    absl::Duration delay;
    absl::Duration longer;
  };
  const Case doubling[] = {
      {"first", absl::Seconds(1), absl::Seconds(2)},
      {"second", absl::Seconds(2), absl::Seconds(4)},
      {"just under the cap", absl::Seconds(160), absl::Minutes(5)},
      {"at the cap", absl::Minutes(5), absl::Minutes(5)},
  };
  for (const Case& c : doubling) EXPECT_EQ(LongerRetryDelay(c.delay), c.longer) << c.name;
  absl::Duration delay = kFirstRetryDelay;
  int steps = 0;
  while (delay < kLastRetryDelay) {
    delay = LongerRetryDelay(delay);
    ++steps;
  }
  EXPECT_EQ(steps, 9) << "1 s doubled: 2, 4, ... 256 s, then the 5 min cap";

  struct Jitter {
    double share;
    absl::Duration want;
  };
  const Jitter jitters[] = {{-1, absl::Milliseconds(800)}, {0, absl::Seconds(1)},
                            {1, absl::Milliseconds(1200)}, {0.5, absl::Milliseconds(1100)},
                            {-7, absl::Milliseconds(800)}, {7, absl::Milliseconds(1200)}};
  for (const Jitter& j : jitters) {
    EXPECT_EQ(JitteredRetryDelay(absl::Seconds(1), j.share), j.want) << j.share;
  }
}

// The schedule the spool keeps, on a clock the test moves: after each failed
// retry the next waits 1 s doubling to 5 min, each moved by up to a fifth
// either way (not all by the same); none happens before its time; a
// delivery that succeeds starts the next back-off at 1 s again.
TEST(SpoolRetryScheduleTest, BacksOffOnTheSpoolsClock) {
  CapturedLog log;
  TempDir dir;
  auto queue = std::make_shared<SwitchedQueue>();
  testing::FakeClock clock(absl::FromUnixSeconds(1'800'000'000));
  Result<std::unique_ptr<Spool>> opened =
      Spool::Open({.folder = dir.File("spool"), .deliverers = 0, .clock = &clock}, queue);
  ASSERT_THAT(opened, IsOk());
  Spool& spool = **opened;
  spool.SetTargets({{"orders", {"ws://127.0.0.1:1", Auth()}}}, true);
  auto nextRetry = [&spool] { return spool.Figures().at(0).nextRetry; };
  EXPECT_EQ(nextRetry(), absl::InfiniteFuture());

  queue->Set(false);
  absl::Time failedAt = clock.Now();
  ASSERT_THAT(Send(spool, "orders", "m1"),
              ErrorIs("connection refused (message kept in the spool)"));
  const absl::Duration backOff[] = {absl::Seconds(1),  absl::Seconds(2),   absl::Seconds(4),
                                    absl::Seconds(8),  absl::Seconds(16),  absl::Seconds(32),
                                    absl::Seconds(64), absl::Seconds(128), absl::Seconds(256),
                                    absl::Minutes(5),  absl::Minutes(5)};
  int unmoved = 0;
  for (const absl::Duration delay : backOff) {
    const absl::Time due = nextRetry();
    EXPECT_GE(due - failedAt, delay * 0.8) << delay;
    EXPECT_LE(due - failedAt, delay * 1.2) << delay;
    unmoved += due - failedAt == delay;
    const int attempts = queue->attempts();
    clock.Set(due - absl::Milliseconds(1));
    spool.DeliverDue();
    EXPECT_EQ(queue->attempts(), attempts) << "before its time, after " << delay;
    clock.Set(due);
    spool.DeliverDue();
    EXPECT_EQ(queue->attempts(), attempts + 1) << "at its time, after " << delay;
    failedAt = due;
  }
  EXPECT_LT(unmoved, 11) << "every delay exactly as doubled: no jitter";

  queue->Set(true);
  clock.Set(nextRetry());
  spool.DeliverDue();
  ASSERT_EQ(queue->taken().size(), 1u);
  EXPECT_EQ(nextRetry(), absl::InfiniteFuture());
  queue->Set(false);
  failedAt = clock.Now();
  ASSERT_THAT(Send(spool, "orders", "m2"),
              ErrorIs("connection refused (message kept in the spool)"));
  EXPECT_GE(nextRetry() - failedAt, absl::Milliseconds(800));
  EXPECT_LE(nextRetry() - failedAt, absl::Milliseconds(1200));
}

// A queue whose pipeline "stuck" hangs until released or stopped; the others
// take their messages at once.
class HangingQueue final : public pipeline::Publisher {
 public:
  Status Publish(const std::string& sendaroUrl, const Value& authData,
                 const std::string& messageType, std::string_view message) override {
    return PublishUnlessStopped(sendaroUrl, authData, messageType, message, {});
  }
  Status PublishUnlessStopped(const std::string& sendaroUrl, const Value&,
                              const std::string& messageType, std::string_view message,
                              std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    if (messageType == "stuck") {
      if (down_) return Fail("connection refused");
      ++hanging_;
      changed_.wait(lock, stop, [this] { return released_; });
      --hanging_;
      if (!released_) return Fail("stopped");
    }
    taken_.push_back(messageType + ":" + std::string(message));
    (void)sendaroUrl;
    return {};
  }
  void SetDown(bool down) {
    std::lock_guard lock(mutex_);
    down_ = down;
  }
  void Release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }
  int hanging() {
    std::lock_guard lock(mutex_);
    return hanging_;
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex_);
    return taken_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  bool down_ = true;
  bool released_ = false;
  int hanging_ = 0;
  std::vector<std::string> taken_;
};

// A receiver that hangs holds only the spool's deliverer: the pipeline's
// later runs end at once with their message kept behind the others, another
// pipeline's runs go straight through, and a stop breaks the hanging
// delivery off at once, keeping its message.
TEST(SpoolTest, AHangingReceiverHoldsNoRun) {
  CapturedLog log;
  TempDir dir;
  auto queue = std::make_shared<HangingQueue>();
  const auto open = [&] {
    Result<std::unique_ptr<Spool>> spool = Spool::Open({.folder = dir.File("spool")}, queue);
    EXPECT_THAT(spool, IsOk());
    return spool ? std::move(*spool) : nullptr;
  };
  std::unique_ptr<Spool> spool = open();
  ASSERT_NE(spool, nullptr);
  spool->SetTargets({{"stuck", {"ws://stuck", Auth()}}, {"ok", {"ws://ok", Auth()}}}, true);

  // Down first: the message is kept and a deliverer comes back for it.
  EXPECT_THAT(Send(*spool, "stuck", "s1"),
              ErrorIs("connection refused (message kept in the spool)"));
  queue->SetDown(false);
  ASSERT_TRUE(WaitUntil([&] { return queue->hanging() == 1; }));
  for (const char* m : {"s2", "s3"}) {
    EXPECT_THAT(Send(*spool, "stuck", m),
                ErrorIs("spool: a delivery of this pipeline's messages is in progress "
                        "(message kept in the spool)"))
        << m;
  }
  EXPECT_THAT(Send(*spool, "ok", "o1"), IsOk());
  EXPECT_EQ(spool->Figures().size(), 2u);

  // A stop breaks the delivery off; every message of "stuck" stays.
  spool->StopRetrying();
  EXPECT_FALSE(spool->Retrying());
  EXPECT_THAT(queue->taken(), ElementsAre("ok:o1"));
  spool.reset();

  // The next start delivers them, in the order the runs produced them.
  queue->Release();
  spool = open();
  ASSERT_NE(spool, nullptr);
  spool->SetTargets({{"stuck", {"ws://stuck", Auth()}}, {"ok", {"ws://ok", Auth()}}}, true);
  ASSERT_TRUE(WaitUntil([&] { return queue->taken().size() == 4; }));
  EXPECT_THAT(queue->taken(), ElementsAre("ok:o1", "stuck:s1", "stuck:s2", "stuck:s3"));
  ASSERT_TRUE(WaitUntil(
      [&] { return log.Text().find("stuck: spool delivered, 3 messages") != std::string::npos; }));
  EXPECT_THAT(Send(*spool, "stuck", "s4"), IsOk());
}

}  // namespace
}  // namespace tovalo::spool
