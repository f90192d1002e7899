// TLS settings through the built binary: a source and a queue that both ask
// for a client certificate from an authority made for the test, what `check`
// says of wrong settings, and the warning of a pipeline that checks no
// certificate.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "support/process.h"
#include "support/recording_server.h"
#include "support/service_harness.h"
#include "support/test_certificates.h"

// Pipelines are written with designated initialisers that leave the
// defaults of PipelineSpec in place.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tovalo::testing {
namespace {

// The tests run the built program as a child process and judge it by its exit code, its output and
// what the peers recorded. Certificates are made first, because the peers and the pipeline files
// name their paths; ports must be known before a pipeline file is written, because they go into
// its URLs. Settings builds the JSON object placed under "tls" or "sendaroTls", Tovalo runs one
// command to its end, and Service stands for a program that keeps running. MutualTlsReceiver is
// the queue side, read back through the file it writes.
constexpr char kScript[] = R"({"/data": {"body": "[{\"id\": 7, \"v\": \"over mutual TLS\"}]"}})";

// RunProcess takes the whole argv, so the program's path goes in front of the arguments. This fits
// commands that end by themselves; tests that need the program to stay up use Service.
ProcessResult Tovalo(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {TovaloExe()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv);
}

// tools/sendaro_receiver serving wss and asking for a client certificate.
class MutualTlsReceiver {
 public:
  // On `port`, for a receiver that comes up later than the service.
  explicit MutualTlsReceiver(const TestCertificates& certs, int port = FreeTcpPort())
      : port_(port) {
    // Made empty before the process starts, so that Messages has a file to read before the first
    // message arrives.
    WriteFile(dir_.File("out.jsonl"), "");
    // The authority that the receiver asks of its clients is the same Ca() that Settings hands to
    // the pipelines as caFile, so one authority serves both directions of the handshake.
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        BinaryDir() + "/tools/sendaro_receiver", "--port", std::to_string(port_), "--out",
        dir_.File("out.jsonl"), "--tls-cert", certs.ServerCert(), "--tls-key", certs.ServerKey(),
        "--tls-client-ca", certs.Ca()});
    // Once this line is out the port accepts connections, so a test that saw started() may connect
    // at once. The result is kept instead of asserted, because a fatal gtest assertion cannot be
    // used in a constructor; callers have to check started().
    started_ = process_->WaitForOutput("listening on");
  }
  bool started() const { return started_; }
  std::string Url() const { return absl::StrCat("wss://localhost:", port_); }
  // Reads the file anew at every call, so it can be polled while the receiver is still writing.
  std::string Messages() const { return ReadFile(dir_.File("out.jsonl")); }

 private:
  // Members are destroyed in reverse order, so process_ goes before dir_, the folder that holds
  // the child's output file. Keep dir_ first: the constructor also needs it before the process is
  // made.
  TempDir dir_;
  int port_;
  bool started_ = false;
  std::unique_ptr<ChildProcess> process_;
};

// Without the client part the object is {"caFile": "..."}: the pipeline can check its peer but has
// no certificate of its own to show. With it, certFile and keyFile follow as a pair. The paths are
// pasted in unescaped, so they must hold no quote or backslash. The closing brace comes last,
// after the optional part.
std::string Settings(const TestCertificates& certs, bool withClient) {
  std::string object = absl::StrCat(R"({"caFile": ")", certs.Ca(), "\"");
  if (withClient) {
    absl::StrAppend(&object, R"(, "certFile": ")", certs.ClientCert(), R"(", "keyFile": ")",
                    certs.ClientKey(), "\"");
  }
  return object + "}";
}

// The good run comes first on purpose: it shows that the certificates and both peers work, so the
// failures after it can be put down to the one setting each case changes.
TEST(TlsTest, MutualTlsToTheSourceAndTheQueue) {
  TestCertificates certs;
  ASSERT_TRUE(certs.ok()) << certs.error();
  RecordingServer source(
      kScript, {"--tls", certs.ServerCert(), certs.ServerKey(), "--client-ca", certs.Ca()});
  ASSERT_TRUE(source.started()) << source.error();
  MutualTlsReceiver receiver(certs);
  ASSERT_TRUE(receiver.started());
  const std::string url = absl::StrCat("https://localhost:", source.port(), "/data");
  TempDir dir;

  // Both peers take the pipeline's client certificates.
  WriteFile(dir.File("good.json"),
            PipelineFile({{.name = "mtls",
                           .source = url,
                           .sendaroUrl = receiver.Url(),
                           .extra = absl::StrCat(R"("tls": )", Settings(certs, true),
                                                 R"(, "sendaroTls": )", Settings(certs, true))}}));
  ProcessResult ran = Tovalo({"once", "mtls", "-c", dir.File("good.json")});
  EXPECT_EQ(ran.exitCode, 0) << ran.out << ran.err;
  // The receiver writes its file in a process of its own, so the message may show up there a
  // little after `once` has ended; hence the polling instead of a single look.
  EXPECT_TRUE(WaitUntil([&] { return absl::StrContains(receiver.Messages(), "over mutual TLS"); }))
      << receiver.Messages();
  EXPECT_EQ(source.Requests().size(), 1u);

  // A refused handshake is not tried again, retry or not: one attempt and
  // its cause.
  struct Case {
    std::string name;
    std::string tls;
    std::string sendaroTls;
    std::string want;
  };
  // Each case spoils one side and leaves the other good, so the text must name the right peer:
  // source errors start with the URL and hint at tls.*, the queue's start with "dial: tls:" and
  // hint at sendaroTls.*. An empty "tls" object names no caFile, which leaves the test's authority
  // unknown.
  const Case cases[] = {
      {"source without a client certificate", Settings(certs, false), Settings(certs, true),
       absl::StrCat("error: mtls: Get \"", url,
                    "\": the server refused the connection without a client certificate "
                    "(tls.certFile and tls.keyFile)")},
      {"source of an unknown authority", "{}", Settings(certs, true),
       absl::StrCat("error: mtls: Get \"", url,
                    "\": certificate verification failed: unknown authority")},
      {"queue without a client certificate", Settings(certs, true), Settings(certs, false),
       "error: mtls: dial: tls: the server refused the connection without a client certificate "
       "(sendaroTls.certFile and sendaroTls.keyFile)"},
  };
  for (const Case& c : cases) {
    // Three attempts are allowed here, so that a refused handshake that was wrongly retried would
    // have room to show itself.
    WriteFile(dir.File("bad.json"),
              PipelineFile({{.name = "mtls",
                             .source = url,
                             .sendaroUrl = receiver.Url(),
                             .extra = absl::StrCat(
                                 R"("tls": )", c.tls, R"(, "sendaroTls": )", c.sendaroTls,
                                 R"(, "retry": {"attempts": 3, "initialDelay": "100ms"})")}}));
    // Requests pile up in the source over the good run and the cases, so each case counts from its
    // own start. The first starts from 1, the request of the good run.
    const size_t before = source.Requests().size();
    ProcessResult failed = Tovalo({"once", "mtls", "-c", dir.File("bad.json")});
    // Both streams are joined, so the test does not depend on which of them carries the error.
    const std::string said = failed.out + failed.err;
    EXPECT_NE(failed.exitCode, 0) << c.name << ": " << said;
    EXPECT_TRUE(absl::StrContains(said, c.want)) << c.name << ": " << said;
    EXPECT_FALSE(absl::StrContains(said, "attempts")) << c.name << ": " << said;
    // The source answered at most the one request of the queue's case.
    EXPECT_LE(source.Requests().size(), before + 1) << c.name;
  }
}

// One server holds both the token and the data and asks for a client certificate on either path,
// so a token request made without the pipeline's "tls" settings could not get through.
TEST(TlsTest, TheTokenEndpointIsReachedWithThePipelinesSettings) {
  TestCertificates certs;
  ASSERT_TRUE(certs.ok()) << certs.error();
  RecordingServer api(R"({
      "/token": {"headers": [["Content-Type", "application/json"]],
                 "body": "{\"access_token\": \"tok-123\", \"token_type\": \"Bearer\", \"expires_in\": 300}"},
      "/data": {"body": "[{\"id\": 7, \"v\": \"behind a token\"}]"}})",
                      {"--tls", certs.ServerCert(), certs.ServerKey(), "--client-ca", certs.Ca()});
  ASSERT_TRUE(api.started()) << api.error();
  Receiver receiver;
  ASSERT_TRUE(receiver.started());
  const std::string base = absl::StrCat("https://localhost:", api.port());
  TempDir dir;
  // Builds the same pipeline twice with the client certificate as the only difference. The
  // tokenUrl is put together from two pieces, base and the "/token" that opens the next literal.
  auto file = [&](bool withClient) {
    return PipelineFile({{.name = "tok",
                          .source = base + "/data",
                          .sendaroUrl = receiver.Url(),
                          .extra = absl::StrCat(
                              R"("auth": {"type": "oauth2ClientCredentials", "tokenUrl": ")", base,
                              R"(/token", "clientId": "me", "clientSecret": "s3cret"}, "tls": )",
                              Settings(certs, withClient))}});
  };
  WriteFile(dir.File("good.json"), file(true));
  ProcessResult ran = Tovalo({"once", "tok", "-c", dir.File("good.json")});
  EXPECT_EQ(ran.exitCode, 0) << ran.out << ran.err;
  const std::vector<RecordedRequest> requests = api.Requests();
  // Fatal, because the lines below index the first two requests.
  ASSERT_EQ(requests.size(), 2u) << ran.out << ran.err;
  EXPECT_TRUE(absl::StartsWith(requests[0].line, "POST /token ")) << requests[0].line;
  // The token served above must come back as the bearer value. Comparing the whole vector also
  // rules out a second Authorization header.
  EXPECT_EQ(requests[1].Values("Authorization"), std::vector<std::string>{"Bearer tok-123"});

  // Without the client certificate the token request itself is refused.
  WriteFile(dir.File("bad.json"), file(false));
  ProcessResult refused = Tovalo({"once", "tok", "-c", dir.File("bad.json")});
  EXPECT_NE(refused.exitCode, 0);
  // The path in the message shows that the failure came at the token request, before the data was
  // asked for.
  EXPECT_TRUE(
      absl::StrContains(refused.out + refused.err,
                        absl::StrCat("/token\": the server refused the connection without a "
                                     "client certificate (tls.certFile and tls.keyFile)")))
      << refused.out << refused.err;
  // Still the two requests of the good run: the refused handshake recorded none, and the data was
  // not fetched without a token.
  EXPECT_EQ(api.Requests().size(), 2u);
}

// No peer is started: what is tested is what the program says of the settings and of the files
// they name.
TEST(TlsTest, CheckNamesWrongSettingsAndWarnsAboutNoCheck) {
  TestCertificates certs;
  ASSERT_TRUE(certs.ok()) << certs.error();
  TempDir dir;
  // The faults are gathered in one file to show that they are reported together and not just up to
  // the first. In pipeline "b" the certificate and the key both exist but belong to different
  // pairs, so only comparing them can find the fault.
  WriteFile(dir.File("bad.json"),
            PipelineFile({{.name = "a",
                           .source = "https://localhost:1/x",
                           .sendaroUrl = "ws://127.0.0.1:1",
                           .extra = absl::StrCat(R"("tls": {"caFile": "/nonexistent/ca.pem"},
                                       "sendaroTls": {"certFile": ")",
                                                 certs.ClientCert(), R"(", "caOnly": true})")},
                          {.name = "b",
                           .source = "https://localhost:1/x",
                           .sendaroUrl = "wss://127.0.0.1:1",
                           .extra = absl::StrCat(R"("tls": {"certFile": ")", certs.ClientCert(),
                                                 R"(", "keyFile": ")", certs.ServerKey(), R"("},
                                       "sendaroTls": {"insecureSkipVerify": true, "caFile": ")",
                                                 certs.Ca(), R"("})")}}));
  ProcessResult bad = Tovalo({"check", "-c", dir.File("bad.json")});
  EXPECT_EQ(bad.exitCode, 1) << bad.out << bad.err;
  const std::string said = bad.out + bad.err;
  // Pipelines are named by their place in the file: "a" is pipelines.0 and "b" is pipelines.1. The
  // literals are wrapped in std::string because a braced list in a range-for needs elements of one
  // type, and StrCat returns a std::string.
  for (
      const std::string& want : {
          std::string(
              R"(- pipelines.0.tls.caFile: cannot read "/nonexistent/ca.pem": No such file or directory)"),
          std::string("- pipelines.0.sendaroTls: certFile needs keyFile"),
          std::string("- pipelines.0.sendaroTls: caOnly needs caFile"),
          std::string(
              R"(- pipelines.0.sendaroTls: applies to a "wss" sendaroUrl; this one is not)"),
          absl::StrCat("- pipelines.1.tls.keyFile: the key in \"", certs.ServerKey(),
                       "\" does not belong to the certificate in \"", certs.ClientCert(), "\""),
          std::string("- pipelines.1.sendaroTls: insecureSkipVerify checks no certificate: caFile, "
                      "caOnly and serverName have no effect with it"),
      }) {
    EXPECT_TRUE(absl::StrContains(said, want)) << want << "\n" << said;
  }
  // `run` refuses the same file with the same lines.
  ProcessResult run = Tovalo({"run", "--daemon", "-c", dir.File("bad.json"), "--log", "-"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(
      absl::StrContains(run.err, R"(- pipelines.0.tls.caFile: cannot read "/nonexistent/ca.pem")"))
      << run.err;

  // No caFile, caOnly or serverName stands beside insecureSkipVerify here, so the error about
  // settings without effect does not apply; what remains is a warning, and a warning leaves the
  // exit code at 0.
  WriteFile(
      dir.File("lax.json"),
      PipelineFile({{.name = "lax",
                     .source = "https://localhost:1/x",
                     .sendaroUrl = "wss://127.0.0.1:1",
                     .extra = R"("tls": {"insecureSkipVerify": true, "minVersion": "1.3"})"}}));
  ProcessResult lax = Tovalo({"check", "-c", dir.File("lax.json")});
  EXPECT_EQ(lax.exitCode, 0) << lax.out << lax.err;
  EXPECT_TRUE(absl::StrContains(
      lax.out + lax.err,
      "warning: pipelines.0 (\"lax\"): tls.insecureSkipVerify is true: the source's certificate "
      "is not checked, so anyone on the way can read and change its data; name its authority in "
      "tls.caFile instead"))
      << lax.out << lax.err;
}

// The leading space lets it follow a cause directly, as in "Connection refused (message kept in
// the spool)".
constexpr char kKept[] = " (message kept in the spool)";

// Both ends of a line must match: the prefix leaves out other pipelines, the suffix leaves out
// failures whose message was not kept. The bool adds 0 or 1.
int CountKept(const Service& service, const std::string& name) {
  int n = 0;
  for (const LogLine& line : service.Lines()) {
    n += absl::StartsWith(line.text, ErrorPrefix(name)) && absl::EndsWith(line.text, kKept);
  }
  return n;
}

// A folder that does not exist counts as 0, because the iterator made with an error code is then
// already at its end. The extension includes the dot, as in ".msg", and subfolders are not
// entered.
int CountFiles(const std::string& folder, const std::string& extension) {
  int n = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    n += entry.path().extension() == extension;
  }
  return n;
}

// The spool delivers over each pipeline's own sendaroTls: while the queue
// that asks for a client certificate is down, the messages of a pipeline with
// one and of a pipeline without one are kept; once it is up, the first
// pipeline's reach it with its certificate and the second's never do (they
// are not sent over the first one's settings). `once --spool` does the same
// for its own spool. Nothing of the settings is written into the spool.
TEST(TlsTest, TheSpoolDeliversOverEachPipelinesQueueSettings) {
  TestCertificates certs;
  ASSERT_TRUE(certs.ok()) << certs.error();
  RecordingServer source(kScript);
  ASSERT_TRUE(source.started()) << source.error();
  // Picked now although nothing listens on it yet: the pipeline file needs the URL while the queue
  // is down, and the receiver takes the same port later.
  const int port = FreeTcpPort();
  const std::string queue = absl::StrCat("wss://localhost:", port);
  TempDir dir;
  // Source and queue URL are the same for both, only the client certificate differs. A spool that
  // chose its connection by URL alone would send the second pipeline's messages over the first
  // one's settings.
  const std::string file =
      PipelineFile({{.name = "with",
                     .source = source.Url("/data"),
                     .sendaroUrl = queue,
                     .extra = absl::StrCat(R"("sendaroTls": )", Settings(certs, true))},
                    {.name = "without",
                     .source = source.Url("/data"),
                     .sendaroUrl = queue,
                     .extra = absl::StrCat(R"("sendaroTls": )", Settings(certs, false))}});
  WriteFile(dir.File("p.json"), file);

  // `once` keeps its message while the queue is down.
  const std::vector<std::string> once = {
      "once", "with", "-c", dir.File("p.json"), "--spool", dir.File("once-spool")};
  ProcessResult kept = Tovalo(once);
  // Keeping the message does not make the run a success: it did not reach the queue.
  EXPECT_EQ(kept.exitCode, 1) << kept.out << kept.err;
  EXPECT_TRUE(absl::StrContains(kept.out + kept.err, absl::StrCat("Connection refused", kKept)))
      << kept.out << kept.err;
  EXPECT_EQ(CountFiles(dir.File("once-spool/p_with"), ".msg"), 1);

  // This spool folder is not the one of `once`, so the service cannot deliver the message that
  // `once` still has to deliver itself.
  Service service(file, "", {"--spool", dir.File("spool")});
  // Two kept messages of each pipeline must be there before the queue comes up; the file count
  // near the end relies on the two of "without".
  ASSERT_TRUE(WaitUntil(
      [&] { return CountKept(service, "with") >= 2 && CountKept(service, "without") >= 2; },
      std::chrono::seconds(30)))
      << service.Log();
  MutualTlsReceiver receiver(certs, port);
  ASSERT_TRUE(receiver.started());
  ASSERT_TRUE(service.WaitForPrefix("with: spool delivered, ", 1)) << service.Log();
  ASSERT_TRUE(service.WaitForPrefix(
      "without: spool retry failed: dial: tls: the server refused the connection without a "
      "client certificate (sendaroTls.certFile and sendaroTls.keyFile)",
      1))
      << service.Log();
  // Read only after the log shows the second pipeline's retry refused: by then it has had its
  // chance to reach the queue, so its absence below means something.
  const std::string got = receiver.Messages();
  EXPECT_TRUE(absl::StrContains(got, R"({"type":"with",)")) << got;
  EXPECT_TRUE(absl::StrContains(got, "over mutual TLS")) << got;
  EXPECT_FALSE(absl::StrContains(got, R"({"type":"without",)")) << got;
  // A lower bound, as the service is still running and may add more.
  EXPECT_GE(CountFiles(dir.File("spool/p_without"), ".msg"), 2);

  // The spool of `once` reaches the queue now, with the certificate.
  ProcessResult delivered = Tovalo(once);
  EXPECT_EQ(delivered.exitCode, 0) << delivered.out << delivered.err;
  // Zero takes in both the message kept by the first call and the one this call made.
  EXPECT_EQ(CountFiles(dir.File("once-spool/p_with"), ".msg"), 0);

  // Only messages are on disk: no path, name or key of the settings.
  service.process().Stop(SIGKILL);
  // SIGKILL leaves the service no chance to tidy up, so the spool is looked at as a sudden end
  // leaves it.
  const std::string key = ReadFile(certs.ClientKey());
  for (const std::string& folder : {dir.File("spool"), dir.File("once-spool")}) {
    // Without an error code the iterator throws on a missing folder, so a spool that was not there
    // fails the test instead of passing with nothing read.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file() || entry.path().filename() == "lock") continue;
      const std::string text = ReadFile(entry.path().string());
      EXPECT_FALSE(absl::StrContains(text, certs.ClientKey())) << entry.path();
      EXPECT_FALSE(absl::StrContains(text, "PRIVATE KEY")) << entry.path();
      EXPECT_FALSE(absl::StrContains(text, key.substr(0, 64))) << entry.path();
    }
  }
}

// The source shows an expired certificate, which a normal check would refuse, so a successful run
// proves that the setting took effect.
TEST(TlsTest, AServiceThatChecksNoCertificateSaysSoAtStart) {
  TestCertificates certs;
  ASSERT_TRUE(certs.ok()) << certs.error();
  RecordingServer source(kScript, {"--tls", certs.ExpiredCert(), certs.ExpiredKey()});
  ASSERT_TRUE(source.started()) << source.error();
  Receiver receiver;
  ASSERT_TRUE(receiver.started());
  Service service(
      PipelineFile({{.name = "lax",
                     .source = absl::StrCat("https://127.0.0.1:", source.port(), "/data"),
                     .sendaroUrl = receiver.Url(),
                     .extra = R"("tls": {"insecureSkipVerify": true})"}}));
  // Waiting for a finished run first gives the start-up warning time to be in the log before it is
  // counted.
  ASSERT_TRUE(service.WaitForPrefix(SuccessLine("lax"), 1)) << service.Log();
  EXPECT_EQ(service.CountPrefix("warning: lax: tls.insecureSkipVerify is true: the source's "
                                "certificate is not checked"),
            1)
      << service.Log();
}

}  // namespace
}  // namespace tovalo::testing
