// The operator's commands of the built binary: version, check and once, with
// the demo source and the Sendaro receiver from tools/ as real peers.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "absl/time/civil_time.h"
#include "absl/time/clock.h"
#include "core/build_info.h"
#include "core/json_reader.h"
#include "support/matchers.h"
#include "support/process.h"
#include "support/recording_server.h"
#include "support/service_harness.h"

namespace tovalo::testing {
namespace {

namespace fs = std::filesystem;

// tools/demo_source serving examples/demo-data on a free port of 127.0.0.1.
class DemoSource {
 public:
  // port_ is declared before process_, so it is set by the time the arguments are built from it.
  // Waiting for the program's line means that a test which sees started() can send requests at
  // once.
  DemoSource() : port_(FreeTcpPort()) {
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        BinaryDir() + "/tools/demo_source", "--port", std::to_string(port_), "--dir",
        SourceDir() + "/examples/demo-data"});
    started_ = process_->WaitForOutput("demo source serving");
  }
  bool started() const { return started_; }
  // The base address without a trailing slash; callers append paths such as "/prices.json".
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  bool started_ = false;
  std::unique_ptr<ChildProcess> process_;
};

// Takes the arguments by value because it puts the program's path in front of them. Callers
// therefore write only what follows the program's name on a command line.
ProcessResult Tovalo(std::vector<std::string> args, const RunOptions& options = {}) {
  args.insert(args.begin(), ShortLimitsTovaloExe());
  return RunProcess(args, options);
}

TEST(OperatorCommandsTest, VersionNamesTheBuild) {
  for (const char* command : {"version", "--version"}) {
    ProcessResult r = Tovalo({command});
    EXPECT_EQ(r.exitCode, 0) << command;
    // The newline is part of the expected prefix, so a version that merely begins with kVersion
    // does not pass.
    EXPECT_TRUE(absl::StartsWith(r.out, absl::StrCat("Tovalo v", core::kVersion, "\n")))
        << command << "\n"
        << r.out;
    EXPECT_TRUE(absl::StrContains(r.out, "\ncompiler: ")) << command << "\n" << r.out;
    EXPECT_TRUE(absl::StrContains(r.out, "\napp service: http")) << command << "\n" << r.out;
    EXPECT_EQ(r.err, "") << command;
  }
}

// What `run` logs when it refuses a file, without the time stamp.
std::string RunRefusal(const TempDir& dir, const std::string& config) {
  // CheckReportsWhatRunWouldDo compares this text with the output of `check`. The refusal is read
  // from the log file given with -l, not from the standard streams.
  const std::string log = dir.File("run.log");
  ProcessResult r = Tovalo({"run", "-d", "-c", config, "-l", log});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  const std::string text = ReadFile(log);
  EXPECT_TRUE(RE2::PartialMatch(text, R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )")) << text;
  // The time stamp "YYYY/MM/DD hh:mm:ss " takes 10 + 1 + 8 + 1 = 20 characters. A shorter text is
  // returned whole, since substr would throw past its end and the caller's message would be lost.
  return text.size() > 20 ? text.substr(20) : text;
}

TEST(OperatorCommandsTest, CheckReportsWhatRunWouldDo) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string file;
    int wantExit;
    std::vector<std::string> wantOut;  // fragments of standard output
    // Fragments that must not appear, such as the secret's value, or a warning about something
    // that is in order.
    std::vector<std::string> notOut;
  };
  // Nothing needs to answer at this address: `check` judges the file without fetching the source,
  // so the valid cases end with status 0.
  const std::string source = "http://127.0.0.1:1/data.json";
  const Case cases[] = {
      {"valid",
       PipelineFile({{.name = "orders", .source = source, .sendaroUrl = "ws://127.0.0.1:1"}}),
       0,
       {": 1 pipelines, valid: run would start\n"},
       {"warning:"}},
      {"warnings never change the status",
       PipelineFile({{.name = "orders",
                      .source = "http://127.0.0.1:1/x?key=${OPS_CHECK_SECRET}",
                      .sendaroUrl = "ws://127.0.0.1:1",
                      .extra = R"("seperator": "-", "queryParam": {}, "zzzzzz": 1)"},
                     {.name = "Orders",
                      .source = source,
                      .sendaroUrl = "ws://127.0.0.1:1",
                      .cronPattern = "0 0 0 1 1 * 2001"}}),
       0,
       {"warning: pipelines.0: \"seperator\": unknown key; did you mean \"separator\"?\n",
        "warning: pipelines.0: \"queryParam\": unknown key; did you mean \"queryParams\"?\n",
        "warning: pipelines.0: \"zzzzzz\": unknown key\n",
        "warning: pipelines.0 (\"orders\"): the query \"key=xxxxx\" in \"source\" is not sent",
        "warning: pipelines.1 (\"Orders\"): \"cronPattern\" \"0 0 0 1 1 * 2001\" never runs\n",
        "warning: pipeline names \"orders\" and \"Orders\" differ only in letter case\n",
        ": 2 pipelines, valid: run would start\n"},
       {"s3cr3t-value"}},
      {"unknown keys inside the objects of a pipeline",
       PipelineFile({{.name = "orders",
                      .source = source,
                      .sendaroUrl = "ws://127.0.0.1:1",
                      .extra = R"("pagination": {"type": "pageNumber", "maxPage": 5,
                                    "param": {"in": "query", "name": "page", "nam": "p"}},
                                  "Retry": {"attemps": 3, "Deadline": "1m", "post": false})"}}),
       0,
       {"warning: pipelines.0.pagination: \"maxPage\": unknown key; did you mean \"maxPages\"?\n",
        "warning: pipelines.0.pagination.param: \"nam\": unknown key; did you mean \"name\"?\n",
        "warning: pipelines.0.Retry: \"attemps\": unknown key; did you mean \"attempts\"?\n",
        "warning: pipelines.0.Retry: \"Deadline\": unknown key; did you mean \"deadline\"?\n",
        ": 1 pipelines, valid: run would start\n"},
       {"\"type\": unknown", "\"post\": unknown", "\"in\": unknown"}},
      {"auth over plain http and a token file not there",
       PipelineFile({{.name = "orders",
                      .source = "http://api.example.test/x",
                      .sendaroUrl = "ws://127.0.0.1:1",
                      .extra = R"("auth": {"type": "bearer", "tokenFile": "/nonexistent/token"})"},
                     {.name = "local",
                      .source = source,
                      .sendaroUrl = "ws://127.0.0.1:1",
                      .extra = R"("auth": {"type": "basic", "username": "u",
                                           "password": "${OPS_CHECK_SECRET}"})"}}),
       0,
       {"warning: pipelines.0 (\"orders\"): auth over plain http to \"api.example.test\": the "
        "credentials cross the network unencrypted; use https\n",
        "warning: pipelines.0.auth.tokenFile: cannot read token file \"/nonexistent/token\": No "
        "such file or directory; every run fails until it can be read\n",
        ": 2 pipelines, valid: run would start\n"},
       {"s3cr3t-value", "(\"local\")"}},
      {"refused by the schema",
       PipelineFile({{.name = "orders", .sourceType = "YAML", .sendaroUrl = "ws://127.0.0.1:1"}}),
       1,
       {": not valid: run would not start\n"},
       {}},
  };
  RunOptions options;
  // The variable must be set for the files that refer to it to be valid. Its value is distinctive
  // so that the notOut fragments can show it was not printed.
  options.env["OPS_CHECK_SECRET"] = "s3cr3t-value";
  for (const Case& c : cases) {
    // Each case overwrites the same file, so RunRefusal below reads exactly what `check` has just
    // read.
    const std::string config = dir.File("pipelines.json");
    WriteFile(config, c.file);
    ProcessResult r = Tovalo({"check", "--config", config}, options);
    EXPECT_EQ(r.exitCode, c.wantExit) << c.name << "\n" << r.out << r.err;
    for (const std::string& want : c.wantOut) {
      EXPECT_TRUE(absl::StrContains(r.out, want)) << c.name << ": " << want << "\n" << r.out;
    }
    for (const std::string& unwanted : c.notOut) {
      EXPECT_FALSE(absl::StrContains(r.out, unwanted)) << c.name << ": " << unwanted << "\n"
                                                       << r.out;
    }
    // A refused file gets the very report that `run` logs.
    if (c.wantExit == 1) {
      // A prefix is compared, because `check` adds its own closing line, "not valid: run would not
      // start", after the report.
      EXPECT_TRUE(absl::StartsWith(r.out, RunRefusal(dir, config))) << c.name << "\n" << r.out;
    }
  }
}

// A file with faults at every stage: `run` names the first, `check` all of
// them at once, each with what to change, in text and in JSON.
TEST(OperatorCommandsTest, CheckReportsEveryFindingAtOnce) {
  TempDir dir;
  const std::string config = dir.File("pipelines.json");
  // The faults are spread over variables, schema, time zone, cron ranges, key spelling and the
  // needs of an XML pipeline. One report must hold them all, so a check that stopped at the first
  // stage would miss the later ones.
  WriteFile(config, PipelineFile({
                        {.name = "unset",
                         .source = "http://127.0.0.1:1/x?k=${OPS_LINT_UNSET_ONE}",
                         .sendaroUrl = "ws://127.0.0.1:1",
                         .extra = R"("headers": {"Authorization": "${OPS_LINT_UNSET_TWO}"})",
                         .cronPattern = "0 61 * * * * *",
                         .timezone = "Europe/Berln"},
                        {.name = "cased",
                         .source = "http://127.0.0.1:1/x",
                         .sourceType = "json",
                         .sendaroUrl = "ws://127.0.0.1:1",
                         .cronPattern = "0 0 25 * * * *"},
                        {.name = "xml",
                         .source = "http://127.0.0.1:1/x",
                         .sourceType = "XML",
                         .sendaroUrl = "ws://127.0.0.1:1"},
                    }));
  // The second pipeline writes its queue's key in another case.
  std::string text = ReadFile(config);
  // The inner find moves past the first pipeline, so the key changed is the one of "cased". If
  // either text is missing the result is npos, which the assertion below catches before the
  // replacement.
  const size_t second = text.find("\"sendaroUrl\"", text.find("\"cased\""));
  ASSERT_NE(second, std::string::npos);
  // 12 is the length of "sendaroUrl" with its two quotes (10 + 2). Only the case of the letters
  // changes, which a PipelineSpec cannot express because PipelineFile writes the key itself.
  text.replace(second, 12, "\"sendaroURL\"");
  WriteFile(config, text);

  struct Want {
    std::string path;
    std::string message;  // a fragment
  };
  // A cron fault is reported under the pipeline, as "pipelines.0", and not under its cronPattern
  // key. The same list serves for the text report and the JSON one.
  const Want wants[] = {
      {"pipelines.0.source", "the environment variable OPS_LINT_UNSET_ONE is not set"},
      {"pipelines.0.headers.Authorization",
       "the environment variable OPS_LINT_UNSET_TWO is not set"},
      {"pipelines.0.timezone",
       "unknown time zone \"Europe/Berln\"; the nearest are \"Europe/Berlin\""},
      {"pipelines.0", "minute: 61 is outside 0 to 59"},
      {"pipelines.1.sourceType", "; did you mean \"JSON\"?"},
      {"pipelines.1",
       "the key \"sendaroURL\" differs only in letter case: did you mean "
       "\"sendaroUrl\"?"},
      {"pipelines.1", "hour: 25 is outside 0 to 23"},
      {"pipelines.2", "an XML pipeline needs dataPath (at least one key) and recordTag"},
  };
  ProcessResult textReport = Tovalo({"check", "-c", config});
  EXPECT_EQ(textReport.exitCode, 1) << textReport.out;
  for (const Want& want : wants) {
    // Paths and messages hold characters that mean something in a pattern, such as the dot and the
    // question mark, so both are quoted. In RE2 a plain ".*" does not cross a newline, so path and
    // message must stand on one line.
    EXPECT_TRUE(RE2::PartialMatch(
        textReport.out, RE2::QuoteMeta(want.path + ": ") + ".*" + RE2::QuoteMeta(want.message)))
        << want.path << ": " << want.message << "\n"
        << textReport.out;
  }
  // No line of all the zones, no bare combined-rule lines.
  for (const std::string& line : std::vector<std::string>(absl::StrSplit(textReport.out, '\n'))) {
    // The limit catches a report that lists every permitted time zone in place of the nearest
    // ones.
    EXPECT_LT(line.size(), 300u) << line.substr(0, 300);
    EXPECT_FALSE(absl::StrContains(line, "(anyOf)")) << line;
  }

  ProcessResult jsonReport = Tovalo({"check", "-c", config, "--format", "json"});
  EXPECT_EQ(jsonReport.exitCode, 1);
  Result<Value> document = core::ParseJson(jsonReport.out);
  ASSERT_THAT(document, IsOk()) << jsonReport.out;
  const Value* findings = document->Find("findings");
  ASSERT_NE(findings, nullptr) << jsonReport.out;
  for (const Want& want : wants) {
    // Unlike the text report, path and severity are compared whole here; only the message is
    // matched by a fragment. Several findings may share the path "pipelines.1", so any one that
    // fits is enough.
    const bool found = std::any_of(
        findings->items().begin(), findings->items().end(), [&want](const Value& finding) {
          return finding.Find("path")->asText() == want.path &&
                 finding.Find("severity")->asText() == "error" &&
                 std::string(finding.Find("message")->asText()).find(want.message) !=
                     std::string::npos;
        });
    EXPECT_TRUE(found) << want.path << ": " << want.message << "\n" << jsonReport.out;
  }

  // A syntax fault is one finding with its place in the file.
  WriteFile(config, "{\n  \"pipelines\": [\n    {,\n]}\n");
  ProcessResult syntax = Tovalo({"check", "-c", config, "--format", "json"});
  Result<Value> broken = core::ParseJson(syntax.out);
  ASSERT_THAT(broken, IsOk()) << syntax.out;
  // The size is asserted first because the next line reads element 0.
  ASSERT_EQ(broken->Find("findings")->items().size(), 1u) << syntax.out;
  // The stray comma comes right after the brace on the third line of the text, and lines are
  // counted from 1.
  EXPECT_EQ(broken->Find("findings")->items()[0].Find("line")->asNumber(), 3) << syntax.out;
}

// Every finding of `check --format json` that names a value of the file
// points at where that value begins: errors of each stage of a file that
// `run` refuses, and the warnings about one that it accepts.
TEST(OperatorCommandsTest, CheckJsonPointsEveryFindingIntoTheFile) {
  TempDir dir;
  const std::string refused = R"({"pipelines": [
  {
    "name": "broken",
    "cronPattern": "0 61 * * * * *",
    "source": "http://127.0.0.1:1/x?k=${OPS_PLACE_UNSET}",
    "sourceType": "json",
    "httpMethod": "GET", "isMultiple": false, "primaryFields": ["id"],
    "sendaroUrl": "ws://127.0.0.1:1",
    "timestampPattern": "YYYY-MM-DDThh:mm:ssZ", "datePattern": "YYYY-MM-DD",
    "timezone": "Europe/Berln"
  }
]}
)";
  // This file has only matters that lead to warnings: a query that is dropped, a false time
  // expression, two unknown keys and a name used twice.
  const std::string accepted = R"({"pipelines": [
  {"name": "orders", "cronPattern": "@every 1s",
   "source": "http://127.0.0.1:1/x?k=1", "sourceType": "JSON",
   "httpMethod": "GET", "isMultiple": false, "primaryFields": ["id"],
   "sendaroUrl": "ws://127.0.0.1:1", "timezone": "UTC",
   "timestampPattern": "YYYY-MM-DDThh:mm:ssZ", "datePattern": "YYYY-MM-DD",
   "queryParams": {"from": "NOW-1D"},
   "retires": 3},
  {"name": "orders", "cronPattern": "@every 1s",
   "source": "http://127.0.0.1:1/y", "sourceType": "JSON",
   "httpMethod": "GET", "isMultiple": false, "primaryFields": ["id"],
   "sendaroUrl": "ws://127.0.0.1:1", "timezone": "UTC",
   "timestampPattern": "YYYY-MM-DDThh:mm:ssZ", "datePattern": "YYYY-MM-DD"}
],
"comment": "x"}
)";
  struct Case {
    std::string name;
    // A reference is enough, as both texts live in the test's scope longer than the cases do.
    const std::string& file;
    std::string path;
    std::string message;  // a fragment
    std::string at;       // the text the value begins with
    // Needed where the same text occurs more than once: the second "orders" is the name of
    // pipelines.1, so that case uses 1.
    int nth = 0;          // ... at its nth appearance, from 0
  };
  // The fragments are chosen to be found first at the right place. "{\n" skips the outer brace,
  // which is followed by a key on its own line, and finds the pipeline's brace. "3}" picks the
  // value of "retires" by the brace behind it.
  const Case cases[] = {
      {"unset variable", refused, "pipelines.0.source", "OPS_PLACE_UNSET is not set",
       "\"http://127.0.0.1:1/x?k="},
      {"schema violation", refused, "pipelines.0.sourceType", "did you mean \"JSON\"", "\"json\""},
      {"zone typo", refused, "pipelines.0.timezone", "unknown time zone", "\"Europe/Berln\""},
      {"cron range, named by its pipeline", refused, "pipelines.0", "minute: 61", "{\n"},
      {"dropped query", accepted, "pipelines.0.source", "is not sent",
       "\"http://127.0.0.1:1/x?k=1\""},
      {"time look-alike", accepted, "pipelines.0.queryParams.from", "looks like a time expression",
       "\"NOW-1D\""},
      {"unknown key of a pipeline", accepted, "pipelines.0.retires", "unknown key", "3}"},
      {"duplicate name", accepted, "pipelines.1.name", "are both named", "\"orders\"", 1},
      {"unknown key of the file", accepted, "comment", "unknown key", "\"x\""},
  };
  for (const Case& c : cases) {
    // Where the test expects it, counted in the text itself.
    size_t offset = c.file.find(c.at);
    // Each further search starts one character after the last hit, or it would find the same one
    // again. The loop stops at npos, because npos + 1 wraps to 0 and the search would start over.
    for (int i = 0; i < c.nth && offset != std::string::npos; ++i)
      offset = c.file.find(c.at, offset + 1);
    ASSERT_NE(offset, std::string::npos) << c.name;
    const size_t lineStart = c.file.rfind('\n', offset);
    const int wantLine =
        static_cast<int>(std::count(c.file.begin(), c.file.begin() + offset, '\n')) + 1;
    // Columns count from 1. With the newline at 15 and the brace at 18 the column is 18 - 15 = 3.
    // On the first line there is no newline before the value, hence offset + 1.
    const int wantColumn =
        static_cast<int>(lineStart == std::string::npos ? offset + 1 : offset - lineStart);

    const std::string config = dir.File("pipelines.json");
    WriteFile(config, c.file);
    ProcessResult r = Tovalo({"check", "-c", config, "--format", "json"});
    Result<Value> document = core::ParseJson(r.out);
    ASSERT_THAT(document, IsOk()) << c.name << "\n" << r.out << r.err;
    // The pointer refers into `document`, which lives until the end of this round of the loop. It
    // stays null if no finding has both the path and the fragment, and the assertion below then
    // stops the test before it is used.
    const Value* found = nullptr;
    for (const Value& finding : document->Find("findings")->items()) {
      if (finding.Find("path")->asText() == c.path &&
          finding.Find("message")->asText().find(c.message) != std::string_view::npos) {
        found = &finding;
      }
    }
    ASSERT_NE(found, nullptr) << c.name << "\n" << r.out;
    // Asserted before the comparison, because a finding without a place has no "line" to read a
    // number from.
    ASSERT_NE(found->Find("line"), nullptr) << c.name << "\n" << r.out;
    EXPECT_EQ(found->Find("line")->asNumber(), wantLine) << c.name << "\n" << r.out;
    EXPECT_EQ(found->Find("column")->asNumber(), wantColumn) << c.name << "\n" << r.out;
  }
}

// Mistakes that `run` accepts but that send or file something else than
// meant: warned about by `check` (which --strict turns into status 1) and by
// `once`, before its run.
TEST(OperatorCommandsTest, CheckAndOnceWarnAboutSilentMistakes) {
  TempDir dir;
  // The day is put into the pattern when the test runs: on the 14th in UTC it becomes "0 0 0 14 *
  // * *". A fixed day would provoke the warning only once a month.
  const std::string monthly =
      absl::StrCat("0 0 0 ", absl::ToCivilDay(absl::Now(), absl::UTCTimeZone()).day(), " * * *");
  const std::string config = dir.File("pipelines.json");
  WriteFile(config, PipelineFile({{.name = "orders",
                                   .source = "http://127.0.0.1:1/x.json",
                                   .sendaroUrl = "ws://127.0.0.1:1",
                                   .extra = R"("queryParams": {"from": "NOW-1D", "to": "NOW - 1D"},
                                       "headers": {"X-Since": "now - 1d"})"},
                                  {.name = "orders",
                                   .source = "http://127.0.0.1:1/y.json",
                                   .sendaroUrl = "ws://127.0.0.1:1"},
                                  // Midnight of today's day of the month has
                                  // passed: run's first computation fails.
                                  {.name = "monthly",
                                   .source = "http://127.0.0.1:1/z.json",
                                   .sendaroUrl = "ws://127.0.0.1:1",
                                   .cronPattern = monthly}}));
  // The expected lines cover all three pipelines and are used twice, for the standard output of
  // `check` and for the standard error of `once`.
  const std::vector<std::string> wants = {
      "warning: pipelines.0 (\"orders\"): \"queryParams\" \"from\": \"NOW-1D\" looks like a time "
      "expression but is none, so it is sent as the literal text",
      "warning: pipelines.0 (\"orders\"): \"headers\" \"X-Since\": \"now - 1d\" looks like a time "
      "expression",
      "warning: pipelines.0 and pipelines.1 are both named \"orders\"",
      "warning: pipelines.2 (\"monthly\"): \"cronPattern\" \"" + monthly +
          "\": started now, run would log \"error: monthly: no next run time, trying again each "
          "second: next timestamp ",
  };
  ProcessResult check = Tovalo({"check", "-c", config});
  EXPECT_EQ(check.exitCode, 0) << check.out;
  for (const std::string& want : wants) {
    EXPECT_TRUE(absl::StrContains(check.out, want)) << want << "\n" << check.out;
  }
  // Written with its spaces and in capitals, "NOW - 1D" is a real time expression, so it must not
  // be warned about. The two look-alikes differ from it only in spacing or case.
  EXPECT_FALSE(absl::StrContains(check.out, "\"NOW - 1D\" looks like")) << check.out;
  // The same file passes without the flag, so the status 1 here comes from the warnings alone;
  // --strict=false must give the default back.
  EXPECT_EQ(Tovalo({"check", "-c", config, "--strict"}).exitCode, 1);
  EXPECT_EQ(Tovalo({"check", "-c", config, "--strict=false"}).exitCode, 0);

  // `once` shows the same warnings before its run (which fails here: nothing
  // listens on port 1).
  ProcessResult once = Tovalo({"once", "orders", "-c", config, "--dry-run"});
  // `once` is asked for "orders" only, yet it has to show the warnings about the whole file,
  // "monthly" included.
  for (const std::string& want : wants) {
    EXPECT_TRUE(absl::StrContains(once.err, want)) << want << "\n" << once.err;
  }
}

// The schema that `tovalo schema` prints is valid draft 7 for an independent
// validator, every example of the project validates against it, and a file
// that names it in "$schema" (as editors want) is checked without a word.
TEST(OperatorCommandsTest, SchemaServesEditorsAndOtherValidators) {
  TempDir dir;
  ProcessResult schema = Tovalo({"schema"});
  ASSERT_EQ(schema.exitCode, 0) << schema.err;
  ASSERT_THAT(core::ParseJson(schema.out), IsOk());
  // The printed schema is needed as a file twice: as the validator's first argument and as the
  // value of "$schema" further down.
  const std::string schemaFile = dir.File("schema.json");
  WriteFile(schemaFile, schema.out);

  std::vector<std::string> argv = {
      "python3", SourceDir() + "/tests/support/validate_json_schema.py", schemaFile};
  // The search goes into subdirectories, unlike the one in
  // EveryExampleChecksAndDryRunsAgainstTheDemoSource, so examples kept deeper are validated as
  // well.
  for (const auto& entry : fs::recursive_directory_iterator(SourceDir() + "/examples")) {
    const std::string path = entry.path().string();
    // The demo's data are sources, not pipeline files.
    if (entry.path().extension() == ".json" && !absl::StrContains(path, "demo-data")) {
      argv.push_back(path);
    }
  }
  // Three of the arguments are fixed: the interpreter, the script and the schema. More than five
  // therefore means at least three examples, so a search that finds nothing cannot pass.
  ASSERT_GT(argv.size(), 5u);
  ProcessResult validated = RunProcess(argv);
  // GTEST_SKIP returns from the test, so without the Python package the "$schema" check below is
  // not run either.
  if (validated.exitCode == 77) GTEST_SKIP() << "python3-jsonschema is not installed";
  EXPECT_EQ(validated.exitCode, 0) << validated.err;

  // "$schema" is a key of the file like any other.
  const std::string config = dir.File("pipelines.json");
  std::string file = PipelineFile({{.name = "orders",
                                    .source = "http://127.0.0.1:1/x.json",
                                    .sendaroUrl = "ws://127.0.0.1:1"}});
  // The first brace opens the outermost object, so the key lands at the top level. The comma and
  // space at the end join it to the keys that PipelineFile wrote.
  file.insert(file.find('{') + 1, "\"$schema\": \"" + schemaFile + "\", ");
  WriteFile(config, file);
  ProcessResult check = Tovalo({"check", "-c", config});
  EXPECT_EQ(check.exitCode, 0) << check.out;
  EXPECT_FALSE(absl::StrContains(check.out, "warning")) << check.out;
}

TEST(OperatorCommandsTest, CheckListsNextRunsInTheZoneAndInUtc) {
  TempDir dir;
  const std::string config = dir.File("pipelines.json");
  // Both pipelines run at six in the morning by their own clock, so the same pattern must give
  // different UTC times. Tokyo's lines also show that the reports keep the pipelines apart.
  WriteFile(config, PipelineFile({{.name = "berlin",
                                   .source = "http://127.0.0.1:1/x.json",
                                   .sendaroUrl = "ws://127.0.0.1:1",
                                   .cronPattern = "0 0 6 * * * *",
                                   .timezone = "Europe/Berlin"},
                                  {.name = "tokyo",
                                   .source = "http://127.0.0.1:1/x.json",
                                   .sendaroUrl = "ws://127.0.0.1:1",
                                   .cronPattern = "0 0 6 * * * *",
                                   .timezone = "Asia/Tokyo"}}));
  ProcessResult text = Tovalo({"check", "-c", config, "--next", "3"});
  ASSERT_EQ(text.exitCode, 0) << text.out << text.err;
  EXPECT_TRUE(absl::StrContains(text.out,
                                "next runs of \"berlin\" (\"0 0 6 * * * *\" in "
                                "Europe/Berlin):\n"))
      << text.out;
  // 06:00 in Berlin is 05:00 UTC in winter and 04:00 UTC in summer.
  RE2 line(R"(  (\d{4}-\d\d-\d\d) 06:00:00 (CET|CEST) = (\d{4}-\d\d-\d\d) (\d\d):00:00 UTC\n)");
  // FindAndConsume moves `rest` past every match, so each round of the loop gets the next line.
  // The zone must be CET or CEST, which leaves Tokyo's runs out and makes the expected count 3, as
  // asked for with --next.
  re2::StringPiece rest(text.out);
  int lines = 0;
  std::string localDay, zone, utcDay, utcHour;
  while (RE2::FindAndConsume(&rest, line, &localDay, &zone, &utcDay, &utcHour)) {
    ++lines;
    // Berlin is at most two hours ahead of UTC, so six in the morning there falls on the same UTC
    // day.
    EXPECT_EQ(utcDay, localDay);
    EXPECT_EQ(utcHour, zone == "CET" ? "05" : "04") << zone;
  }
  EXPECT_EQ(lines, 3) << text.out;

  ProcessResult json = Tovalo({"check", "-c", config, "--next", "2", "--format", "json"});
  ASSERT_EQ(json.exitCode, 0) << json.out << json.err;
  Result<Value> document = core::ParseJson(json.out);
  ASSERT_THAT(document, IsOk()) << json.out;
  EXPECT_TRUE(document->Find("ok")->asBool());
  EXPECT_EQ(document->Find("errors")->items().size(), 0u);
  // Written one pipeline at a time, and still one document.
  ASSERT_EQ(document->Find("pipelines")->items().size(), 2u) << json.out;
  // The reference points into `document`, and the size was asserted just before, so index 0
  // exists.
  const Value& pipeline = document->Find("pipelines")->items()[0];
  EXPECT_EQ(pipeline.Find("timezone")->asText(), "Europe/Berlin");
  EXPECT_EQ(document->Find("pipelines")->items()[1].Find("nextRuns")->items().size(), 2u);
  ASSERT_EQ(pipeline.Find("nextRuns")->items().size(), 2u);
  for (const Value& run : pipeline.Find("nextRuns")->items()) {
    // The offset is +01:00 or +02:00 depending on the season, so the pattern accepts both, as the
    // one for "utc" accepts 05 and 04.
    EXPECT_TRUE(
        RE2::FullMatch(run.Find("local")->asText(), R"(\d{4}-\d\d-\d\dT06:00:00\+0[12]:00)"))
        << run.Find("local")->asText();
    EXPECT_TRUE(RE2::FullMatch(run.Find("utc")->asText(), R"(\d{4}-\d\d-\d\dT0[45]:00:00Z)"));
  }

  ProcessResult bad = Tovalo({"check", "-c", config, "--next", "many"});
  // A bad command line gives status 2, apart from the 1 for a file that is refused. Nothing goes
  // to standard output, so a program that reads the report gets no half of one.
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_EQ(bad.out, "");
}

// The names of the pipelines that `check --shard` lists, from the text
// report and from the JSON one (which must agree).
std::vector<std::string> ShardNames(const std::string& config, const std::string& shard) {
  // The text report is read first, then the JSON one, and the names from both must be equal in
  // content and order. The list from the text is returned. Being EXPECTs, the checks record a
  // failure and let the caller go on.
  ProcessResult text = Tovalo({"check", "-c", config, "--shard", shard});
  EXPECT_EQ(text.exitCode, 0) << shard << "\n" << text.out << text.err;
  std::vector<std::string> names;
  const size_t head = text.out.find("shard " + shard + ": ");
  EXPECT_NE(head, std::string::npos) << shard << "\n" << text.out;
  // Without the heading there is no list to read, and the search for the end of its line would
  // start from npos.
  if (head == std::string::npos) return names;
  re2::StringPiece rest(text.out);
  // Skips to the line after the heading. The names stand there one per line behind two spaces, and
  // the loop ends at the first line of another shape, so a shard without pipelines gives an empty
  // list.
  rest.remove_prefix(text.out.find('\n', head) + 1);
  std::string name;
  while (RE2::Consume(&rest, R"(  (\S+)\n)", &name)) names.push_back(name);

  ProcessResult json = Tovalo({"check", "-c", config, "--shard", shard, "--format", "json"});
  EXPECT_EQ(json.exitCode, 0) << shard << "\n" << json.out << json.err;
  Result<Value> document = core::ParseJson(json.out);
  EXPECT_THAT(document, IsOk()) << json.out;
  if (document) {
    std::vector<std::string> fromJson;
    const Value* listed = document->Find("shard");
    EXPECT_NE(listed, nullptr) << json.out;
    if (listed != nullptr) {
      for (const Value& one : listed->Find("pipelines")->items()) {
        fromJson.emplace_back(one.asText());
      }
      // The shard is put together again from its two numbers, so index 0 and count 2 must give
      // back the "0/2" that was asked for.
      EXPECT_EQ(shard, absl::StrCat(listed->Find("index")->asNumber(), "/",
                                    listed->Find("count")->asNumber()));
    }
    EXPECT_EQ(fromJson, names) << shard << "\n" << json.out;
  }
  return names;
}

TEST(OperatorCommandsTest, CheckShardListsThePipelinesOfThatShard) {
  TempDir dir;
  const std::string config = dir.File("pipelines.json");
  // This is the order in the file, and the lists expected below keep it.
  const std::vector<std::string> all = {"orders", "prices", "stations", "readings", "stock"};
  std::vector<PipelineSpec> specs;
  for (const std::string& name : all) {
    specs.push_back(
        {.name = name, .source = "http://127.0.0.1:1/x.json", .sendaroUrl = "ws://127.0.0.1:1"});
  }
  WriteFile(config, PipelineFile(specs));

  // Which names fall where, in file order; the shards of three are the
  // worked example of docs/deploy.md.
  struct Case {
    std::string shard;
    std::vector<std::string> want;
  };
  // The last case shows that a shard may be empty: with four shards 2/4 owns nothing, and since
  // ShardNames expects status 0, that is a valid answer and not an error.
  const Case cases[] = {
      {"0/1", all},
      {"0/2", {"orders", "stations", "readings"}},
      {"1/2", {"prices", "stock"}},
      {"0/3", {"stations", "readings", "stock"}},
      {"1/3", {"orders"}},
      {"2/3", {"prices"}},
      {"2/4", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ShardNames(config, c.shard), c.want) << c.shard;
  // However many shards, every pipeline of the file falls to exactly one.
  for (int count = 1; count <= 4; ++count) {
    // Counts how many shards list each name. With three shards the lists have 3, 1 and 1 names,
    // five in all. The size of the map shows that no pipeline is left out, and the counts of 1
    // show that none is run twice.
    std::map<std::string, int> owners;
    for (int index = 0; index < count; ++index) {
      for (const std::string& name : ShardNames(config, absl::StrCat(index, "/", count))) {
        ++owners[name];
      }
    }
    EXPECT_EQ(owners.size(), all.size()) << count;
    for (const auto& [name, n] : owners) EXPECT_EQ(n, 1) << name << " of " << count;
  }

  // A file that `run` refuses lists no shard.
  const std::string bad = dir.File("bad.json");
  WriteFile(bad, PipelineFile(
                     {{.name = "orders", .sourceType = "YAML", .sendaroUrl = "ws://127.0.0.1:1"}}));
  ProcessResult refused = Tovalo({"check", "-c", bad, "--shard", "0/1"});
  EXPECT_EQ(refused.exitCode, 1) << refused.out;
  // The file is judged before the shard is listed, so even the valid shard 0/1 must not appear.
  EXPECT_FALSE(absl::StrContains(refused.out, "shard 0/1")) << refused.out;

  // A bad value is refused in the words of `run --shard`.
  for (const std::string value : {"3/3", "1/0", "+1/2", "1", "a/b", " 0/2", "0/2/3"}) {
    ProcessResult check = Tovalo({"check", "-c", config, "--shard", value});
    EXPECT_EQ(check.exitCode, 2) << value << "\n" << check.out << check.err;
    EXPECT_EQ(check.out, "") << value;
    const std::string want = "invalid value for --shard: ";
    const size_t at = check.err.find(want);
    ASSERT_NE(at, std::string::npos) << value << "\n" << check.err;
    // Cuts from the start of the message to the end of its line. If no newline follows, the count
    // becomes very large and substr takes everything up to the end of the text.
    const std::string reason = check.err.substr(at, check.err.find('\n', at) - at);
    // Only the reason is compared, because the statuses differ: `check` ends with 2 for a bad
    // value and `run` with 1.
    ProcessResult run =
        Tovalo({"run", "-d", "-c", config, "-l", dir.File("run.log"), "--shard", value});
    EXPECT_EQ(run.exitCode, 1) << value;
    EXPECT_TRUE(absl::StrContains(run.err + run.out, reason)) << value << "\n"
                                                              << reason << "\n"
                                                              << run.err << run.out;
  }
}

TEST(OperatorCommandsTest, OnceRunsOnePipelineNowAndDryRunShowsTheMessage) {
  DemoSource demo;
  ASSERT_TRUE(demo.started());
  Receiver receiver;
  ASSERT_TRUE(receiver.started());
  TempDir dir;
  const std::string config = dir.File("pipelines.json");
  // "prices" goes to the running receiver and "nowhere" to a port without a listener. Both read
  // the same source, so the failure of the second can only come from sending.
  WriteFile(config,
            PipelineFile({{.name = "prices",
                           .source = demo.Url() + "/prices.json",
                           .sendaroUrl = receiver.Url(),
                           .extra = R"("headers": {"X-Api-Key": "hidden-header-value"})"},
                          {.name = "nowhere",
                           .source = demo.Url() + "/prices.json",
                           .sendaroUrl = "ws://127.0.0.1:" + std::to_string(FreeTcpPort())}}));

  // In a dry run standard output holds the message alone, while the request, the log line and the
  // figures go to standard error. That lets the test parse `dry.out` as JSON and compare it byte
  // for byte later.
  ProcessResult dry = Tovalo({"once", "prices", "-c", config, "--dry-run"});
  ASSERT_EQ(dry.exitCode, 0) << dry.out << dry.err;
  EXPECT_TRUE(absl::StrContains(dry.err, "GET " + demo.Url() + "/prices.json\n")) << dry.err;
  // The header is shown by name only; the next check makes sure that its value is left out.
  EXPECT_TRUE(absl::StrContains(dry.err, "header: X-Api-Key\n")) << dry.err;
  EXPECT_FALSE(absl::StrContains(dry.err, "hidden-header-value")) << dry.err;
  EXPECT_TRUE(absl::StrContains(dry.err, "post data: {}\n")) << dry.err;
  EXPECT_TRUE(absl::StrContains(dry.err, SuccessLine("prices"))) << dry.err;
  EXPECT_THAT(core::ParseJson(dry.out), IsOk()) << dry.out;
  // The run's figures follow its line; the message's bytes are those shown.
  const size_t dryLine = dry.err.find(SuccessLine("prices"));
  const size_t dryFigures = dry.err.find("figures: prices: outcome success, duration_ms ");
  EXPECT_TRUE(dryLine != std::string::npos && dryFigures > dryLine) << dry.err;
  // The size of standard output is the expected byte count, so even an added newline after the
  // message would make this fail.
  EXPECT_TRUE(absl::StrContains(dry.err, absl::StrCat(", status 200, records ")) &&
              absl::StrContains(dry.err, absl::StrCat(", bytes ", dry.out.size(), "\n")))
      << dry.err;
  EXPECT_TRUE(receiver.Messages().empty()) << "a dry run sends nothing";

  ProcessResult once = Tovalo({"once", "prices", "-c", config});
  ASSERT_EQ(once.exitCode, 0) << once.out << once.err;
  EXPECT_EQ(once.out, "");
  EXPECT_TRUE(absl::StrContains(once.err, SuccessLine("prices"))) << once.err;
  // The receiver may record the message only after `once` has ended, hence the wait. Exactly one
  // message also confirms that the dry run did not send one late.
  ASSERT_TRUE(WaitUntil([&] { return receiver.Messages().size() == 1; }));
  // The dry run showed exactly the bytes that a real run sends.
  EXPECT_EQ(receiver.Messages()[0].type, "prices");
  EXPECT_EQ(receiver.Messages()[0].message, dry.out);

  ProcessResult failed = Tovalo({"once", "nowhere", "-c", config});
  EXPECT_EQ(failed.exitCode, 1) << failed.err;
  EXPECT_TRUE(absl::StrContains(failed.err, ErrorPrefix("nowhere"))) << failed.err;
  EXPECT_TRUE(absl::StrContains(failed.err, "figures: nowhere: outcome failure, duration_ms "))
      << failed.err;
  EXPECT_TRUE(absl::StrContains(once.err, "figures: prices: outcome success, duration_ms "))
      << once.err;

  // A name that is not in the file gives status 1, like a failed run, and the message tells the
  // two apart.
  ProcessResult unknown = Tovalo({"once", "missing", "-c", config});
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_TRUE(absl::StrContains(unknown.err, "no pipeline named \"missing\"")) << unknown.err;
}

// After a run, `once` says what the records did to their keys: a primary
// field they lack files them under <nil>, and records of one key replace one
// another while the run succeeds.
TEST(OperatorCommandsTest, OnceWarnsWhenRecordsLackTheKeyOrReplaceOneAnother) {
  // With "id" as the key, the second record replaces the first, and the third has no id and is
  // filed under <nil>. So 1 of 3 lacks the field, 1 of 3 is replaced, and the message holds 2.
  RecordingServer source(
      R"({"/r.json": {"body": "[{\"id\": 1}, {\"id\": 1, \"v\": 2}, {\"stationId\": 7}]"}})");
  ASSERT_TRUE(source.started()) << source.error();
  TempDir dir;
  const std::string config = dir.File("pipelines.json");
  // No receiver is started, since the dry run succeeds without one.
  WriteFile(config, PipelineFile({{.name = "readings",
                                   .source = source.Url("/r.json"),
                                   .sendaroUrl = "ws://127.0.0.1:1",
                                   .primaryFields = R"(["id"])"}}));
  ProcessResult dry = Tovalo({"once", "readings", "-c", config, "--dry-run"});
  ASSERT_EQ(dry.exitCode, 0) << dry.err;
  const size_t figures = dry.err.find("figures: readings: ");
  for (const char* want :
       {"warning: readings: 1 of 3 records lack the primary field \"id\": their keys hold <nil> "
        "in its place\n",
        "warning: readings: 1 of 3 records were replaced by a later record with the same key "
        "(primaryFields \"id\"): the message holds 2\n"}) {
    const size_t at = dry.err.find(want);
    EXPECT_NE(at, std::string::npos) << want << "\n" << dry.err;
    // If the figures were missing, `figures` would be npos, the largest value, and no position
    // could be greater, so this check fails in that case too.
    EXPECT_GT(at, figures) << "after the run's figures:\n" << dry.err;
  }
}

// Every example checks clean and each of its pipelines dry-runs against the
// bundled demo source, so what the docs point to keeps working.
TEST(OperatorCommandsTest, EveryExampleChecksAndDryRunsAgainstTheDemoSource) {
  DemoSource demo;
  ASSERT_TRUE(demo.started());
  TempDir dir;
  int examples = 0;
  // Only the top level of examples/ is visited, so the demo's data below it are not taken for
  // pipeline files.
  for (const fs::directory_entry& entry : fs::directory_iterator(SourceDir() + "/examples")) {
    if (entry.path().extension() != ".json") continue;
    ++examples;
    const std::string name = entry.path().filename().string();
    const std::string config = dir.File(name);
    // The examples name a fixed local address, but DemoSource listens on whichever port was free.
    // The changed copy goes to the temporary directory, so the project's own files are left as
    // they are.
    WriteFile(config, absl::StrReplaceAll(ReadFile(entry.path().string()),
                                          {{"http://127.0.0.1:8766", demo.Url()}}));
    ProcessResult check = Tovalo({"check", "-c", config});
    EXPECT_EQ(check.exitCode, 0) << name << "\n" << check.out << check.err;
    // A plain-number pattern warns during the minute after one of its times
    // ("started now, run would log ..."), so that warning depends on when the
    // test runs; every other warning is a fault of the example.
    for (absl::string_view line : absl::StrSplit(check.out, '\n')) {
      if (!absl::StrContains(line, "warning:")) continue;
      EXPECT_TRUE(absl::StrContains(line, ": started now, run would log \"error: ")) << name << "\n"
                                                                                     << check.out;
    }

    // The names are read from the copy itself, so a pipeline added to an example is tested without
    // a change here.
    Result<Value> document = core::ParseJson(ReadFile(config));
    ASSERT_THAT(document, IsOk()) << name;
    for (const Value& pipeline : document->Find("pipelines")->items()) {
      const std::string pipelineName(pipeline.Find("name")->asText());
      ProcessResult dry = Tovalo({"once", pipelineName, "-c", config, "--dry-run"});
      EXPECT_EQ(dry.exitCode, 0) << name << " " << pipelineName << "\n" << dry.err;
      EXPECT_THAT(core::ParseJson(dry.out), IsOk()) << name << " " << pipelineName << "\n"
                                                    << dry.out;
    }
  }
  // Without this, a moved or empty examples directory would let the test pass with nothing
  // checked.
  EXPECT_GT(examples, 0);
}

}  // namespace
}  // namespace tovalo::testing
