// The TLS settings of a pipeline against real servers on 127.0.0.1 with
// certificates of an authority made for the test: the https source (curl)
// and the wss queue (OpenSSL through Beast).
#include "net/tls_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "net/http_client.h"
#include "net/sendaro_connection.h"
#include "net/source_request.h"
#include "support/process.h"
#include "support/recording_server.h"
#include "support/test_certificates.h"

namespace tovalo::net {
namespace {

using testing::TestCertificates;

// Settings with their files read, as the pipeline file's loading makes them.
std::shared_ptr<const TlsSettings> Loaded(TlsSettings settings) {
  // LoadTlsFiles works on the by-value copy made for this call and writes the files' contents into
  // it (CaPem, KeyPem and the like), so the caller's TlsSettings keeps only its paths and can be
  // loaded again.
  std::optional<TlsProblem> problem = LoadTlsFiles(settings);
  // A non-fatal check: when loading fails, the test is marked as failed with the key and
  // description, but the settings are still returned and the test runs on.
  EXPECT_FALSE(problem) << (problem ? problem->key + ": " + problem->description : "");
  return std::make_shared<const TlsSettings>(std::move(settings));
}

// Maps a path to the answer the recording server gives. The body is JSON inside a JSON string, so
// what goes over the wire is [{"id": 1}] without the backslashes, and the tests compare with that.
constexpr char kScript[] = R"({"/data": {"body": "[{\"id\": 1}]"}})";

// The --tls flag takes two values, certificate then key, so these three stay together and the
// extra flags follow them.
std::vector<std::string> TlsArgs(const std::string& cert, const std::string& key,
                                 std::vector<std::string> more = {}) {
  std::vector<std::string> args = {"--tls", cert, key};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// One set of certificates and four servers serves all tests of this suite. The servers record
// requests across tests, so a test that looks at Requests() must compare with the count it took
// beforehand, not with a fixed number.
class SourceTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new TestCertificates;
    // Without certificates no server is started and the four pointers stay null. SetUp checks
    // certs_ first and stops there, so the null pointers are never dereferenced.
    if (!certs_->ok()) return;
    plain_ =
        new testing::RecordingServer(kScript, TlsArgs(certs_->ServerCert(), certs_->ServerKey()));
    // Accepts a connection only with a client certificate issued by the same authority that issued
    // the server's own.
    clientAuth_ = new testing::RecordingServer(
        kScript, TlsArgs(certs_->ServerCert(), certs_->ServerKey(), {"--client-ca", certs_->Ca()}));
    // Capped at TLS 1.2, so a client that insists on 1.3 finds no common version, while one with
    // the default minimum still connects.
    tls12_ = new testing::RecordingServer(
        kScript, TlsArgs(certs_->ServerCert(), certs_->ServerKey(), {"--tls-max-version", "1.2"}));
    expired_ =
        new testing::RecordingServer(kScript, TlsArgs(certs_->ExpiredCert(), certs_->ExpiredKey()));
  }
  static void TearDownTestSuite() {
    // The servers go before the certificates whose files they were started with. Deleting a null
    // pointer does nothing, so this also holds when SetUpTestSuite returned early.
    delete plain_;
    delete clientAuth_;
    delete tls12_;
    delete expired_;
    delete certs_;
  }
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the bodies may use certs_
    // and the servers without checking them again.
    ASSERT_TRUE(certs_->ok()) << certs_->error();
    for (auto* server : {plain_, clientAuth_, tls12_, expired_}) {
      ASSERT_TRUE(server->started()) << server->error();
    }
  }

  static std::string Https(const testing::RecordingServer& server, const std::string& host) {
    return absl::StrCat("https://", host, ":", server.port(), "/data");
  }

  // Static because GoogleTest builds a new fixture object for every test, while these must last
  // from SetUpTestSuite to TearDownTestSuite.
  static TestCertificates* certs_;
  static testing::RecordingServer* plain_;
  static testing::RecordingServer* clientAuth_;
  static testing::RecordingServer* tls12_;
  static testing::RecordingServer* expired_;
};

TestCertificates* SourceTlsTest::certs_ = nullptr;
testing::RecordingServer* SourceTlsTest::plain_ = nullptr;
testing::RecordingServer* SourceTlsTest::clientAuth_ = nullptr;
testing::RecordingServer* SourceTlsTest::tls12_ = nullptr;
testing::RecordingServer* SourceTlsTest::expired_ = nullptr;

TEST_F(SourceTlsTest, SettingsDecideWhetherTheSourceIsReached) {
  // In this function c is the certificates only up to the loop below, where the loop variable of
  // the same name hides it.
  const TestCertificates& c = *certs_;
  TlsSettings trusting{.CaFile = c.Ca()};
  TlsSettings onlyOurs{.CaFile = c.Ca(), .CaOnly = true};
  // This authority is valid but did not issue the server's certificate. With CaOnly nothing else
  // is trusted, so the handshake has to fail.
  TlsSettings onlyOther{.CaFile = c.OtherCa(), .CaOnly = true};
  TlsSettings withClient{.CaFile = c.Ca(), .CertFile = c.ClientCert(), .KeyFile = c.ClientKey()};
  TlsSettings tls13{.CaFile = c.Ca(), .MinVersion = TlsVersion::k13};
  TlsSettings named{.CaFile = c.Ca(), .ServerName = "localhost"};
  TlsSettings skip{.InsecureSkipVerify = true};
  struct Case {
    std::string name;
    std::string url;
    TlsSettings tls;
    // Matched as a substring. Some cases give the library's detail in parentheses too, others stop
    // before it and pin only the part in front.
    std::string want;  // "" for success, else a part of the error
  };
  // Most cases differ from a neighbour in one thing only, the server, the host or one setting, so
  // a failure points to that setting. For example, clientAuth_ with trusting is refused and with
  // withClient is reached. The last case combines two faults, an expired certificate and a host it
  // does not name, and skipping verification must let both pass.
  const Case cases[] = {
      {"unknown authority", Https(*plain_, "localhost"), TlsSettings{},
       "certificate verification failed: unknown authority (SSL certificate problem: unable to "
       "get local issuer certificate)"},
      {"caFile added to the system's", Https(*plain_, "localhost"), trusting, ""},
      {"caOnly with the right authority", Https(*plain_, "localhost"), onlyOurs, ""},
      {"caOnly with another authority", Https(*plain_, "localhost"), onlyOther,
       "certificate verification failed: unknown authority"},
      {"client certificate asked for, none given", Https(*clientAuth_, "localhost"), trusting,
       "the server refused the connection without a client certificate (tls.certFile and "
       "tls.keyFile)"},
      {"client certificate given", Https(*clientAuth_, "localhost"), withClient, ""},
      {"minVersion 1.3 against a 1.2 server", Https(*tls12_, "localhost"), tls13,
       "the server does not speak TLS 1.3 or later (tls.minVersion)"},
      {"minVersion 1.2 against a 1.2 server", Https(*tls12_, "localhost"), trusting, ""},
      {"serverName for an address", Https(*plain_, "127.0.0.1"), named, ""},
      {"address against a certificate for a name", Https(*plain_, "127.0.0.1"), trusting,
       "certificate verification failed: name mismatch"},
      {"expired certificate", Https(*expired_, "localhost"), trusting,
       "certificate verification failed: expired (SSL certificate problem: certificate has "
       "expired)"},
      {"insecureSkipVerify", Https(*expired_, "127.0.0.1"), skip, ""},
  };
  for (const Case& c : cases) {
    ExtractionOptions options;
    options.HttpMethod = "GET";
    options.Tls = Loaded(c.tls);
    // A new call for each case: failure is read after the request, and a value left by an earlier
    // case would make that check meaningless.
    ExtractionCall call;
    Result<SourceAnswer> answer = Extract(c.url, options, ExtractionLimits{}, call);
    if (c.want.empty()) {
      // Fatal, since the lines below dereference the answer. It also ends the whole loop, so the
      // cases after a failing one are not run.
      ASSERT_TRUE(answer.has_value()) << c.name << ": " << answer.error().message();
      EXPECT_EQ(answer->status, 200) << c.name;
      EXPECT_EQ(answer->body, R"([{"id": 1}])") << c.name;
      continue;
    }
    ASSERT_FALSE(answer.has_value()) << c.name;
    EXPECT_TRUE(absl::StrContains(answer.error().message(), c.want))
        << c.name << ": " << answer.error().message();
    EXPECT_TRUE(absl::StartsWith(answer.error().message(), "Get \"" + c.url + "\": "))
        << c.name << ": " << answer.error().message();
    // Trying again gives the same: a retry would only repeat it.
    EXPECT_EQ(call.failure, HttpFailure::kPermanent) << c.name;
  }
}

TEST_F(SourceTlsTest, ServerNameChangesOnlyTheNameChecked) {
  ExtractionOptions options;
  options.HttpMethod = "GET";
  options.Tls = Loaded({.CaFile = certs_->Ca(), .ServerName = "localhost"});
  // plain_ has already answered requests of other tests, so the count is taken here and must grow
  // by exactly one.
  const size_t before = plain_->Requests().size();
  Result<SourceAnswer> answer = Extract(Https(*plain_, "127.0.0.1"), options);
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  const std::vector<testing::RecordedRequest> requests = plain_->Requests();
  ASSERT_EQ(requests.size(), before + 1);
  // The Host header still carries the address and port of the URL. If serverName leaked into the
  // request, this would read localhost and a server choosing its site by Host would answer for the
  // wrong one.
  EXPECT_EQ(requests.back().Values("Host"),
            std::vector<std::string>{absl::StrCat("127.0.0.1:", plain_->port())});
}

TEST_F(SourceTlsTest, TheSameSettingsResumeTheirSessions) {
  // Two calls, each with connections of its own (two runs): the second
  // resumes the first one's TLS session instead of a full handshake, for
  // settings with a client certificate as for settings without.
  for (const TlsSettings& tls :
       {TlsSettings{.CaFile = certs_->Ca()}, TlsSettings{.CaFile = certs_->Ca(),
                                             .CertFile = certs_->ClientCert(),
                                             .KeyFile = certs_->ClientKey()}}) {
    // The settings with a client certificate go to the server that demands one, so the resumed
    // session there is one that was set up with client authentication.
    testing::RecordingServer& server = tls.CertFile.empty() ? *plain_ : *clientAuth_;
    ExtractionOptions options;
    options.HttpMethod = "GET";
    // Loaded once for both requests, so they share one settings object. The server is also the
    // same, which leaves nothing that should prevent resumption.
    options.Tls = Loaded(tls);
    const size_t before = server.Requests().size();
    ASSERT_TRUE(Extract(Https(server, "localhost"), options).has_value());
    ASSERT_TRUE(Extract(Https(server, "localhost"), options).has_value());
    const std::vector<testing::RecordedRequest> requests = server.Requests();
    // Two new requests prove that both calls reached the server; only then is the last record
    // surely the second call's.
    ASSERT_EQ(requests.size(), before + 2);
    // Only the second request is checked. The first may itself resume a session kept from an
    // earlier test with equal settings.
    EXPECT_TRUE(requests.back().tlsResumed) << tls.CertFile;
  }
}

TEST_F(SourceTlsTest, AWrongSettingNeverServesAnotherPipeline) {
  // The same server, first reached with the settings that trust it (its
  // TLS session is kept), then with settings that do not: the kept session
  // must not carry the second request past the check.
  ExtractionOptions trusting;
  trusting.HttpMethod = "GET";
  trusting.Tls = Loaded({.CaFile = certs_->Ca()});
  // Has to succeed before the refused request: it is what leaves a session behind for this host
  // and port.
  ASSERT_TRUE(Extract(Https(*plain_, "localhost"), trusting).has_value());
  // A copy with only Tls replaced, so the method, URL and server are equal and the settings alone
  // can tell the two requests apart.
  ExtractionOptions other = trusting;
  other.Tls = Loaded({.CaFile = certs_->OtherCa(), .CaOnly = true});
  Result<SourceAnswer> refused = Extract(Https(*plain_, "localhost"), other);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(absl::StrContains(refused.error().message(), "unknown authority"))
      << refused.error().message();
  // And over one run's connections, kept open between its requests.
  HttpConnections connections;
  ExtractionCall call;
  // Both calls point to the same connections object, which has to outlive them. An open connection
  // made under the trusting settings is therefore at hand when the second call starts.
  call.connections = &connections;
  ASSERT_TRUE(Extract(Https(*plain_, "localhost"), trusting, ExtractionLimits{}, call).has_value());
  ExtractionCall second;
  second.connections = &connections;
  // Success here would mean that the open connection was reused without regard to the settings it
  // was verified under.
  EXPECT_FALSE(Extract(Https(*plain_, "localhost"), other, ExtractionLimits{}, second).has_value());
}

TEST_F(SourceTlsTest, CaOnlyReplacesTheSystemAuthorities) {
  const std::string ours = testing::ReadFile(certs_->Ca());
  const std::string added = TrustedAuthoritiesFor(*Loaded({.CaFile = certs_->Ca()}));
  const std::string only = TrustedAuthoritiesFor(*Loaded({.CaFile = certs_->Ca(), .CaOnly = true}));
  // Byte for byte the caFile and nothing more, whereas without caOnly the same bytes come at the
  // end of a longer text.
  EXPECT_EQ(only, ours);
  EXPECT_TRUE(absl::EndsWith(added, ours));
  // The system's bundle comes first (ca-certificates holds well over 100).
  EXPECT_GT(added.size(), ours.size() + 10000);
  // Without a caFile the result is empty, even though the settings carry a client certificate and
  // key.
  EXPECT_EQ(TrustedAuthoritiesFor(
                *Loaded({.CertFile = certs_->ClientCert(), .KeyFile = certs_->ClientKey()})),
            "");
}

TEST(TlsFilesTest, FaultsNameTheFileAndKey) {
  TestCertificates certs;
  ASSERT_TRUE(certs.ok()) << certs.error();
  testing::TempDir dir;
  testing::WriteFile(dir.File("empty.pem"), "not a certificate\n");
  testing::WriteFile(dir.File("encrypted.key"), "");
  // The exit code matters: if openssl failed, the empty file written above could remain, and the
  // expected message covers a file with no key as well as an encrypted one, so the case could pass
  // without testing encryption.
  ASSERT_EQ(testing::RunProcess({"openssl", "pkey", "-in", certs.ClientKey(), "-aes256", "-passout",
                                 "pass:secret", "-out", dir.File("encrypted.key")})
                .exitCode,
            0);
  struct Case {
    std::string name;
    TlsSettings tls;
    std::string wantKey;
    std::string want;
  };
  // Descriptions are compared whole, not as substrings. The device case must be refused by file
  // type, because reading /dev/zero never reaches an end. In the last case both files are valid
  // alone and only the pair is wrong, which is reported under keyFile.
  const Case cases[] = {
      {"missing CA file",
       {.CaFile = "/nonexistent/x.pem"},
       "caFile",
       R"(cannot read "/nonexistent/x.pem": No such file or directory)"},
      {"a directory",
       {.CaFile = dir.path()},
       "caFile",
       absl::StrCat("cannot read \"", dir.path(), "\": Is a directory")},
      {"a device",
       {.CaFile = "/dev/zero"},
       "caFile",
       R"(cannot read "/dev/zero": not a regular file)"},
      {"no certificate in the CA file",
       {.CaFile = dir.File("empty.pem")},
       "caFile",
       absl::StrCat("\"", dir.File("empty.pem"), "\" holds no PEM certificate")},
      {"no certificate in the certificate file",
       {.CertFile = dir.File("empty.pem"), .KeyFile = certs.ClientKey()},
       "certFile",
       absl::StrCat("\"", dir.File("empty.pem"), "\" holds no PEM certificate")},
      {"an encrypted key",
       {.CertFile = certs.ClientCert(), .KeyFile = dir.File("encrypted.key")},
       "keyFile",
       absl::StrCat("\"", dir.File("encrypted.key"),
                    "\" holds no PEM private key (or an encrypted one, which is not supported)")},
      {"a key of another certificate",
       {.CertFile = certs.ClientCert(), .KeyFile = certs.ServerKey()},
       "keyFile",
       absl::StrCat("the key in \"", certs.ServerKey(),
                    "\" does not belong to the certificate in \"", certs.ClientCert(), "\"")},
  };
  for (const Case& c : cases) {
    // The case is const and LoadTlsFiles changes its argument, so it gets a copy.
    TlsSettings settings = c.tls;
    std::optional<TlsProblem> problem = LoadTlsFiles(settings);
    ASSERT_TRUE(problem.has_value()) << c.name;
    EXPECT_EQ(problem->key, c.wantKey) << c.name;
    EXPECT_EQ(problem->description, c.want) << c.name;
    // A key's bytes never appear in what is said about it.
    EXPECT_FALSE(absl::StrContains(problem->description, "PRIVATE KEY")) << c.name;
  }
  TlsSettings good{
      .CaFile = certs.Ca(), .CertFile = certs.ClientCert(), .KeyFile = certs.ClientKey()};
  EXPECT_FALSE(LoadTlsFiles(good).has_value());
  // After a successful load the PEM fields hold the files' bytes unchanged.
  EXPECT_EQ(good.CaPem, testing::ReadFile(certs.Ca()));
  EXPECT_EQ(good.KeyPem, testing::ReadFile(certs.ClientKey()));
}

TEST(TlsRefusalTest, TheLibrariesWordsForAServerThatRefused) {
  struct Case {
    std::string detail;
    TlsRefusal want;
  };
  // Several rows have no error code, so recognition has to rest on the words. A bare handshake
  // failure counts as a missing certificate, since servers may send that general alert for it. An
  // internal error is also an alert but says nothing about certificate or version, so it stays
  // kNone, like a plain reset.
  const Case cases[] = {
      {"OpenSSL SSL_read: error:0A00045C:SSL routines::tlsv13 alert certificate required, errno 0",
       TlsRefusal::kCertificate},
      {"OpenSSL/3.0.19: error:0A000410:SSL routines::sslv3 alert handshake failure",
       TlsRefusal::kCertificate},
      {"error:0A000418:SSL routines::tlsv1 alert unknown ca", TlsRefusal::kCertificate},
      {"OpenSSL/3.0.19: error:0A00042E:SSL routines::tlsv1 alert protocol version",
       TlsRefusal::kVersion},
      {"unsupported protocol (SSL routines)", TlsRefusal::kVersion},
      {"tlsv1 alert internal error (SSL routines)", TlsRefusal::kNone},
      {"connection reset by peer", TlsRefusal::kNone},
  };
  for (const Case& c : cases) EXPECT_EQ(RefusalIn(c.detail), c.want) << c.detail;
}

// ---- the queue ----

class TlsReceiver {
 public:
  // Runs the receiver as a child process on a port that was free when asked for. The constructor
  // cannot return an error, so the outcome is kept in ready_ and each test must assert ready()
  // before dialling.
  explicit TlsReceiver(std::vector<std::string> extra) : port_(testing::FreeTcpPort()) {
    std::vector<std::string> argv = {testing::BinaryDir() + "/tools/sendaro_receiver", "--port",
                                     std::to_string(port_), "--out", dir_.File("out.jsonl")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_ = std::make_unique<testing::ChildProcess>(argv);
    // Waits until the receiver reports that it listens; dialling earlier could be refused for a
    // reason that has nothing to do with TLS.
    ready_ = process_->WaitForOutput("listening on");
  }
  bool ready() const { return ready_; }
  std::string Url(const std::string& host) const {
    return absl::StrCat("wss://", host, ":", port_, "/");
  }
  // Polls the output file, because the receiver is another process and may write the message some
  // time after the sender has closed.
  bool Got(const std::string& text) const {
    return testing::WaitUntil(
        [&] { return absl::StrContains(testing::ReadFile(dir_.File("out.jsonl")), text); });
  }

 private:
  // Declared before process_, so it is destroyed after it: the directory exists for as long as the
  // child process object does.
  testing::TempDir dir_;
  int port_;
  std::unique_ptr<testing::ChildProcess> process_;
  bool ready_ = false;
};

TEST(QueueTlsTest, SettingsDecideWhetherTheQueueIsReached) {
  TestCertificates c;
  ASSERT_TRUE(c.ok()) << c.error();
  TlsReceiver plain({"--tls-cert", c.ServerCert(), "--tls-key", c.ServerKey()});
  TlsReceiver clientAuth(
      {"--tls-cert", c.ServerCert(), "--tls-key", c.ServerKey(), "--tls-client-ca", c.Ca()});
  TlsReceiver tls12(
      {"--tls-cert", c.ServerCert(), "--tls-key", c.ServerKey(), "--tls-max-version", "1.2"});
  TlsReceiver expired({"--tls-cert", c.ExpiredCert(), "--tls-key", c.ExpiredKey()});
  for (const TlsReceiver* r : {&plain, &clientAuth, &tls12, &expired}) ASSERT_TRUE(r->ready());

  TlsSettings trusting{.CaFile = c.Ca()};
  struct Case {
    std::string name;
    const TlsReceiver* receiver;
    std::string host;
    TlsSettings tls;
    // The queue's errors name its own keys: the version case expects sendaroTls.minVersion where
    // the source's expects tls.minVersion.
    std::string want;  // "" for success, else a part of the error
  };
  const Case cases[] = {
      {"unknown authority", &plain, "localhost", TlsSettings{},
       "dial: tls: certificate verification failed: unknown authority (unable to get local issuer "
       "certificate)"},
      {"caFile", &plain, "localhost", trusting, ""},
      {"caOnly with the right authority",
       &plain,
       "localhost",
       {.CaFile = c.Ca(), .CaOnly = true},
       ""},
      {"caOnly with another authority",
       &plain,
       "localhost",
       {.CaFile = c.OtherCa(), .CaOnly = true},
       "certificate verification failed: unknown authority"},
      {"client certificate asked for, none given", &clientAuth, "localhost", trusting,
       "dial: tls: the server refused the connection without a client certificate"},
      {"client certificate given",
       &clientAuth,
       "localhost",
       {.CaFile = c.Ca(), .CertFile = c.ClientCert(), .KeyFile = c.ClientKey()},
       ""},
      {"minVersion 1.3 against a 1.2 receiver",
       &tls12,
       "localhost",
       {.CaFile = c.Ca(), .MinVersion = TlsVersion::k13},
       "dial: tls: the server does not speak TLS 1.3 or later (sendaroTls.minVersion)"},
      {"serverName for an address",
       &plain,
       "127.0.0.1",
       {.CaFile = c.Ca(), .ServerName = "localhost"},
       ""},
      {"address against a certificate for a name", &plain, "127.0.0.1", trusting,
       "dial: tls: certificate verification failed: name mismatch (IP address mismatch)"},
      {"expired certificate", &expired, "localhost", trusting,
       "dial: tls: certificate verification failed: expired (certificate has expired)"},
      {"insecureSkipVerify", &expired, "127.0.0.1", {.InsecureSkipVerify = true}, ""},
  };
  // Named k because c is the certificates here.
  for (const Case& k : cases) {
    DialOptions options;
    options.tls = Loaded(k.tls);
    auto connection = ConnectToSendaro(k.receiver->Url(k.host), Value::EmptyMap(), "t", options);
    if (!k.want.empty()) {
      // Fatal because error() is read next, which needs a result without a value.
      ASSERT_FALSE(connection.has_value()) << k.name;
      EXPECT_TRUE(absl::StrContains(connection.error().message(), k.want))
          << k.name << ": " << connection.error().message();
      continue;
    }
    ASSERT_TRUE(connection.has_value()) << k.name << ": " << connection.error().message();
    // Several cases write to the same receiver and so to one file. The case name makes each text
    // distinct, so a message from an earlier case cannot satisfy the check.
    const std::string text = "message of " + k.name;
    ASSERT_TRUE(connection->Send(text).has_value()) << k.name;
    EXPECT_TRUE(connection->Close().has_value()) << k.name;
    // A connection alone would not show that data passes, so the case counts as reached only once
    // the text is in the receiver's file.
    EXPECT_TRUE(k.receiver->Got(text)) << k.name;
  }
}

TEST(QueueTlsTest, CaOnlyLeavesTheSystemAuthoritiesOut) {
  TestCertificates c;
  ASSERT_TRUE(c.ok()) << c.error();
  TlsReceiver plain({"--tls-cert", c.ServerCert(), "--tls-key", c.ServerKey()});
  ASSERT_TRUE(plain.ready());
  // The test's authority stands in for the system's (OpenSSL reads the
  // system's bundle from SSL_CERT_FILE when it is set); this process is
  // the test's own.
  ASSERT_EQ(setenv("SSL_CERT_FILE", c.Ca().c_str(), 1), 0);
  struct Case {
    std::string name;
    TlsSettings tls;
    bool reached;
  };
  // Neither caFile issued the receiver's certificate. The first case can therefore succeed only
  // through the system's authorities, which here are the test's own, and the second must fail
  // because caOnly drops them.
  const Case cases[] = {
      {"another authority added to the system's", {.CaFile = c.OtherCa()}, true},
      {"another authority instead of the system's", {.CaFile = c.OtherCa(), .CaOnly = true}, false},
  };
  for (const Case& k : cases) {
    DialOptions options;
    options.tls = Loaded(k.tls);
    auto connection = ConnectToSendaro(plain.Url("localhost"), Value::EmptyMap(), "t", options);
    // Not fatal, so the loop always runs on to the unsetenv below.
    EXPECT_EQ(connection.has_value(), k.reached)
        << k.name << ": " << (connection ? "" : connection.error().message());
    if (!connection) {
      EXPECT_TRUE(absl::StrContains(connection.error().message(), "unknown authority"))
          << k.name << ": " << connection.error().message();
    }
  }
  // The environment belongs to the whole process. Left set, it would make the test's authority
  // trusted in later tests, and the one below, which expects a refusal without settings, would
  // connect.
  unsetenv("SSL_CERT_FILE");
}

TEST(QueueTlsTest, WithoutSettingsTheErrorsAreAsBefore) {
  TestCertificates c;
  ASSERT_TRUE(c.ok()) << c.error();
  TlsReceiver plain({"--tls-cert", c.ServerCert(), "--tls-key", c.ServerKey()});
  ASSERT_TRUE(plain.ready());
  auto refused = ConnectToSendaro(plain.Url("localhost"), Value::EmptyMap(), "t", DialOptions{});
  ASSERT_FALSE(refused.has_value());
  // Compared whole, since the wording itself is under test: without settings it says "certificate
  // verify failed", while with settings, even empty ones, it says "certificate verification
  // failed: unknown authority" and puts the detail in parentheses.
  EXPECT_EQ(refused.error().message(),
            "dial: tls: certificate verify failed: unable to get local issuer certificate");
}

}  // namespace
}  // namespace tovalo::net
