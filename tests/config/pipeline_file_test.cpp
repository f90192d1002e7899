/*
 * Checks how a pipeline file is read, validated against its rules and decoded into DataPipeline
 * values. The report tests run fixture files through validateConfigFile and GetPipelines and
 * through their in-memory counterparts, which must agree. The decoding tests build small files
 * from a shared set of base fields, change a few keys, and compare the result with BasePipeline
 * plus the same changes. Some checks belong to the schema, which sees exact key spellings, and
 * others to decoding, which also accepts other letter cases, so the tests tell the two kinds of
 * error apart. The last tests load the shipped examples.
 */
#include "config/pipeline_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json_reader.h"
#include "schedule/schedule.h"
#include "support/matchers.h"
#include "support/process.h"

namespace tovalo::config {
namespace {

using ::testing::HasSubstr;
using ::tovalo::testing::ErrorIs;
using ::tovalo::testing::IsOk;

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::SourceDir;
using testing::TempDir;
using testing::WriteFile;

// Sorts the paths because directory iteration has no fixed order, which keeps failures in the same
// sequence from run to run. The extension includes its dot, and subdirectories are not entered.
std::vector<fs::path> FilesIn(const std::string& dir, const std::string& extension) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == extension) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Each invalid fixture NAME.json comes with NAME.want, the exact report.
TEST(ConfigReportTest, InvalidFixturesGiveTheirExactReports) {
  const auto files = FilesIn(SourceDir() + "/tests/fixtures/config/invalid", ".json");
  // Without this check an empty folder would let the loop, and so the test, pass with nothing
  // compared.
  ASSERT_FALSE(files.empty());
  for (const fs::path& file : files) {
    const std::string name = file.stem().string();
    fs::path wantPath = file;
    wantPath.replace_extension(".want");
    const std::string want = ReadFile(wantPath.string());
    // An empty expectation could not be a report, so it stops the test here and names the fixture.
    ASSERT_FALSE(want.empty()) << name << ": no .want file";

    // Validation alone and a full load must give the same report, so that a check run beforehand
    // tells the user what loading will say.
    Status validated = validateConfigFile(file.string());
    EXPECT_THAT(validated, ErrorIs(want)) << name;

    auto loaded = GetPipelines(file.string());
    EXPECT_THAT(loaded, ErrorIs(want)) << name;

    // The same bytes in memory give the same report.
    const std::string text = ReadFile(file.string());
    // The path goes along as the name of the text, since messages about a file can begin with it
    // and the two reports are compared whole.
    Status validatedText = validateConfigText(file.string(), text);
    EXPECT_THAT(validatedText, ErrorIs(want)) << name;
    auto loadedText = GetPipelinesFromText(file.string(), text);
    EXPECT_THAT(loadedText, ErrorIs(want)) << name;
  }
}

// Each fixture passes all four ways in. The pipelines loaded from memory must also equal those
// loaded from disk, so neither route may decode differently.
TEST(ConfigReportTest, ValidFixturesPass) {
  const auto files = FilesIn(SourceDir() + "/tests/fixtures/config/valid", ".json");
  ASSERT_FALSE(files.empty());
  for (const fs::path& file : files) {
    Status validated = validateConfigFile(file.string());
    EXPECT_THAT(validated, IsOk()) << file.stem();
    auto loaded = GetPipelines(file.string());
    EXPECT_THAT(loaded, IsOk()) << file.stem();
    const std::string text = ReadFile(file.string());
    EXPECT_TRUE(validateConfigText(file.string(), text)) << file.stem();
    auto loadedText = GetPipelinesFromText(file.string(), text);
    EXPECT_EQ(loadedText, loaded) << file.stem();
  }
}

TEST(ConfigReportTest, LongReportListsTheFirstViolationsAndCountsTheRest) {
  TempDir dir;
  // Builds one empty pipeline and then 99 whose name is a number:
  // {"pipelines":[{},{"name":0},{"name":1}, and so on up to 98.
  std::string text = R"({"pipelines":[{})";
  for (int i = 0; i < 99; ++i) text += R"(,{"name":)" + std::to_string(i) + "}";
  text += "]}";
  WriteFile(dir.File("c.json"), text);

  auto status = validateConfigFile(dir.File("c.json"));
  ASSERT_FALSE(status);
  const std::string& report = status.error().message();
  // 100 pipelines: the first misses 11 keys, the others 10 keys and have a
  // name of the wrong type, so 1100 violations in all.
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1 + 1000 + 1);
  EXPECT_TRUE(report.starts_with(
      "The config is not valid. see errors :\n- pipelines.0: name is required\n"));
  EXPECT_TRUE(report.ends_with("\n- ... and 100 more violations, not listed\n"))
      << report.substr(report.size() - 200);
}

// Files that are not a pipeline document at all.
TEST(ConfigFileTest, BadFilesGiveClearErrors) {
  TempDir dir;
  struct Case {
    std::string name;
    // A function and not a plain path, so that each file is written when its case runs rather than
    // while the table is being built.
    std::function<std::string()> makePath;  // prepares the file, returns its path
    std::vector<std::string> wantFragments;
  };
  // Returns a function that writes the file later. The name and content are captured by value
  // because the parameters are gone by then, while dir outlives the table and can be held by
  // reference.
  auto file = [&](const std::string& fileName, const std::string& content) {
    return [&dir, fileName, content] {
      WriteFile(dir.File(fileName), content);
      return dir.File(fileName);
    };
  };
  const Case cases[] = {
      {"missing file",
       [&] { return dir.File("nowhere.json"); },
       {"open " + dir.File("nowhere.json") + ": ", "No such file or directory"}},
      {"directory", [&] { return dir.path(); }, {"read " + dir.path() + ": is a directory"}},
      {"empty file", file("empty.json", ""), {dir.File("empty.json") + ": the file is empty"}},
      {"white space only", file("blank.json", " \n\t\r\n"), {"the file is empty"}},
      {"byte-order mark",
       file("bom.json", "\xEF\xBB\xBF{}"),
       {"bom.json: the file starts with a byte-order mark"}},
      {"invalid UTF-8",
       file("latin1.json", "{\n  \"pipelines\": [],\n  \"x\": \"caf\xE9\"\n}"),
       {"latin1.json: invalid UTF-8 at line 3, column 12"}},
      {"malformed JSON",
       file("bad.json", "{\n  \"pipelines\": [,]\n}"),
       {"bad.json: invalid JSON: unexpected ',' looking for beginning of value at line 2, column "
        "17"}},
      {"number beyond doubles",
       file("huge.json", R"({"pipelines": 1e999})"),
       {"huge.json: invalid JSON: number 1e999 out of range at line 1, column 15"}},
      {"nesting 100000 deep",
       file("deep.json", std::string(100000, '[') + std::string(100000, ']')),
       {"deep.json: invalid JSON: nesting deeper than 1000 levels"}},
      {"50 MB file",
       [&] {
         WriteFile(dir.File("big.json"), "{}");
         // Growing the file fills it with zero bytes up to 52428800, so the test needs no 50 MB
         // string. The size must be what is reported, ahead of the bytes that are not JSON.
         fs::resize_file(dir.File("big.json"), 50u << 20);
         return dir.File("big.json");
       },
       {"read " + dir.File("big.json") + ": the file is larger than 4194304 bytes"}},
  };
  for (const Case& c : cases) {
    const std::string path = c.makePath();
    Status validated = validateConfigFile(path);
    ASSERT_FALSE(validated) << c.name;
    auto loaded = GetPipelines(path);
    ASSERT_FALSE(loaded) << c.name;
    // Loading must fail with the same error as validation, so the fragments below need checking on
    // one of them.
    EXPECT_EQ(loaded.error(), validated.error()) << c.name;
    for (const std::string& fragment : c.wantFragments) {
      EXPECT_NE(validated.error().message().find(fragment), std::string::npos)
          << c.name << ": " << validated.error().message().substr(0, 300);
    }
  }
}

// A device reports no size up front; reading stops at the bound anyway.
TEST(ConfigFileTest, EndlessDeviceIsCutAtTheBound) {
  if (!fs::exists("/dev/zero")) GTEST_SKIP() << "no /dev/zero here";
  // The device never reaches an end, so a reader that trusted the reported size or waited for the
  // end would not come back with this error.
  Status validated = validateConfigFile("/dev/zero");
  ASSERT_FALSE(validated);
  EXPECT_EQ(
      validated.error().message(),
      "read /dev/zero: the file is larger than 4194304 bytes, the most a pipeline file may hold");
}

// ---------------------------------------------------------------------------
// Decoding

constexpr const char* kBaseFields = R"(
  "name": "orders", "cronPattern": "@every 1m", "source": "http://127.0.0.1:8766/o",
  "sourceType": "JSON", "httpMethod": "GET", "isMultiple": false, "primaryFields": ["id"],
  "sendaroUrl": "ws://127.0.0.1:8765", "timestampPattern": "YYYY-MM-DD",
  "datePattern": "YYYY-MM-DD", "timezone": "UTC")";

// The decoded counterpart of kBaseFields; the two have to be changed together. IsMultiple is not
// set here, so the default has to equal the false in the file.
DataPipeline BasePipeline() {
  DataPipeline p;
  p.Name = "orders";
  p.CronPattern = "@every 1m";
  p.Source = "http://127.0.0.1:8766/o";
  p.SourceType = SourceTypeEnum::JSON;
  p.HttpMethod = HTTPMethodEnum::GET;
  p.PrimaryFields = {"id"};
  p.SendaroUrl = "ws://127.0.0.1:8765";
  p.TimestampPattern = "YYYY-MM-DD";
  p.DatePattern = "YYYY-MM-DD";
  p.Timezone = "UTC";
  return p;
}

// Parses a literal for an expected value. If it does not parse, the test is marked as failed and
// an empty Value comes back, so the failed result is not dereferenced.
Value Json(std::string_view text) {
  auto value = core::ParseJson(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : Value();
}

// Each case appends fields to the base pipeline and applies the matching change to the expected
// one. Whole pipelines are compared, so an effect on some other field shows up too.
TEST(ConfigDecodeTest, DecodesByTheRepresentationRules) {
  struct Case {
    std::string name;
    std::string extraFields;                  // appended to the base pipeline's fields
    std::function<void(DataPipeline&)> want;  // changes to the base pipeline
  };
  // Keys match without regard to letter case, and of several spellings the one later in the file
  // wins, whether or not it is the exact one. The bytes C5 BF are the long s, which counts as an
  // s. That string is split because the "e" after \xBF would otherwise be read as part of the
  // escape.
  const Case cases[] = {
      {"only the required keys", "", [](DataPipeline&) {}},
      {"unknown keys ignored", R"(, "comment": "x", "Extra": {"a": 1})", [](DataPipeline&) {}},
      {"data path absent", "", [](DataPipeline& p) { EXPECT_FALSE(p.DataPath.has_value()); }},
      {"data path present but empty", R"(, "dataPath": [])",
       [](DataPipeline& p) { p.DataPath = std::vector<std::string>{}; }},
      {"data path in order", R"(, "dataPath": ["b", "a"])",
       [](DataPipeline& p) {
         // The order is kept as written, since a path with its steps sorted would lead elsewhere.
         p.DataPath = std::vector<std::string>{"b", "a"};
       }},
      {"key in other letter case", R"(, "Separator": "-", "GROUPBY": "g")",
       [](DataPipeline& p) {
         p.Separator = "-";
         p.GroupBy = "g";
       }},
      {"long s folds to s",
       "\n, \"\xC5\xBF"
       "eparator\": \"~\"",
       [](DataPipeline& p) { p.Separator = "~"; }},
      {"repeated key: later wins", R"(, "separator": "a", "separator": "b")",
       [](DataPipeline& p) { p.Separator = "b"; }},
      {"exact then other case: later wins", R"(, "separator": "a", "SEPARATOR": "b")",
       [](DataPipeline& p) { p.Separator = "b"; }},
      {"other case then exact: later wins", R"(, "SEPARATOR": "b", "separator": "a")",
       [](DataPipeline& p) { p.Separator = "a"; }},
      {"repeated name: later wins", R"(, "name": "second")",
       [](DataPipeline& p) { p.Name = "second"; }},
      {"maps of strings",
       R"(, "queryParams": {"from": "NOW - 1D", "a%s": ""}, "headers": {"X": "1"})",
       [](DataPipeline& p) {
         p.QueryParams = {{"from", "NOW - 1D"}, {"a%s", ""}};
         p.Headers = {{"X", "1"}};
       }},
      {"post data keeps its structure",
       R"(, "postData": {"n": 1, "f": -2.5e3, "t": true, "z": null, "l": [1, "x", [{}]], "m": {"k": "TODAY"}})",
       [](DataPipeline& p) {
         // Numbers compare by value and not by spelling: 1 equals 1.0, and -2.5e3 equals -2500.
         // The null, the nested list and the inner map have to survive as they are.
         p.PostData = Json(
             R"({"n": 1.0, "f": -2500, "t": true, "z": null, "l": [1, "x", [{}]], "m": {"k": "TODAY"}})");
         EXPECT_TRUE(p.PostData.Find("n")->isNumber());
       }},
      {"auth data keeps its structure",
       R"(, "sendaroAuthData": {"user": "u", "pin": 1234, "roles": ["a"]})",
       [](DataPipeline& p) {
         p.SendaroAuthData = Json(R"({"user": "u", "pin": 1234, "roles": ["a"]})");
       }},
      {"grouping", R"(, "isMultiple": true, "groupBy": "region")",
       [](DataPipeline& p) {
         // The base fields already hold "isMultiple": false, so this case also depends on the
         // later of two equal keys winning.
         p.IsMultiple = true;
         p.GroupBy = "region";
       }},
      {"XML with path and tag",
       R"(, "sourceType": "XML", "dataPath": ["a"], "recordTag": "item", "httpMethod": "POST")",
       [](DataPipeline& p) {
         // The source type and method are repeated keys here too: the JSON and GET of the base
         // fields come earlier in the object and give way to XML and POST.
         p.SourceType = SourceTypeEnum::XML;
         p.DataPath = std::vector<std::string>{"a"};
         p.RecordTag = "item";
         p.HttpMethod = HTTPMethodEnum::POST;
       }},
  };
  TempDir dir;
  for (const Case& c : cases) {
    WriteFile(dir.File("c.json"),
              std::string(R"({"pipelines": [{)") + kBaseFields + c.extraFields + "}]}");
    auto loaded = GetPipelines(dir.File("c.json"));
    ASSERT_THAT(loaded, IsOk()) << c.name;
    ASSERT_EQ(loaded->size(), 1u) << c.name;
    // Starts from a fresh base each time, so the changes of one case cannot carry over into the
    // next.
    DataPipeline want = BasePipeline();
    c.want(want);
    EXPECT_EQ(loaded->front(), want) << c.name;
  }
}

// The later "Pipelines" replaces the complete list before it. Its entries have just a name and
// still load, because required keys are checked under the exact spelling, and that list is valid.
TEST(ConfigDecodeTest, TopLevelKeyInOtherCaseThatComesLaterWins) {
  TempDir dir;
  WriteFile(dir.File("c.json"), std::string(R"({"pipelines": [{)") + kBaseFields +
                                    R"(}], "Pipelines": [{"name": "x"}, {"NAME": "y"}]})");
  auto loaded = GetPipelines(dir.File("c.json"));
  ASSERT_THAT(loaded, IsOk());
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0].Name, "x");
  EXPECT_EQ((*loaded)[1].Name, "y");
  // A pipeline without post data holds an empty map, not a null value.
  EXPECT_EQ((*loaded)[1].PostData, Value::EmptyMap());
}

TEST(ConfigDecodeTest, RetryObject) {
  struct Case {
    std::string name;
    std::string retry;
    // The error cases pass nullptr here, and calling an empty std::function throws, so the loop
    // has to leave those cases before it applies the change.
    std::function<void(RetrySettings&)> want;  // changes to the defaults
    std::string error;                         // a line of the report instead
  };
  // Durations may combine units, so "1m30s" is 90 seconds. The number of attempts is tried just
  // outside both ends of its range, at 0 and at 21, where 1 and 20 are the limits named in the
  // errors.
  const Case cases[] = {
      {"present and empty: the defaults", "{}", [](RetrySettings&) {}, ""},
      {"every key",
       R"({"attempts": 5, "initialDelay": "500ms", "maxDelay": "1m30s", "on": [503],
           "onConnectionErrors": false, "post": true, "maxRetryAfter": "10s", "deadline": "2m"})",
       [](RetrySettings& r) {
         r.Attempts = 5;
         r.InitialDelay = absl::Milliseconds(500);
         r.MaxDelay = absl::Seconds(90);
         r.On = {503};
         r.OnConnectionErrors = false;
         r.Post = true;
         r.MaxRetryAfter = absl::Seconds(10);
         r.Deadline = absl::Minutes(2);
       },
       ""},
      {"no attempt", R"({"attempts": 0})", nullptr,
       "- pipelines.0.retry.attempts: Must be greater than or equal to 1"},
      {"too many attempts", R"({"attempts": 21})", nullptr,
       "- pipelines.0.retry.attempts: Must be less than or equal to 20"},
      {"not a duration", R"({"maxDelay": "soon"})", nullptr,
       "- pipelines.0.retry.maxDelay: Does not match pattern"},
      {"not a status", R"({"on": [42]})", nullptr,
       "- pipelines.0.retry.on.0: Must be greater than or equal to 100"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    WriteFile(dir.File("c.json"), std::string(R"({"pipelines": [{)") + kBaseFields +
                                      R"(, "retry": )" + c.retry + "}]}");
    auto loaded = GetPipelines(dir.File("c.json"));
    if (!c.error.empty()) {
      EXPECT_THAT(loaded, ErrorIs(HasSubstr(c.error))) << c.name;
      continue;
    }
    ASSERT_THAT(loaded, IsOk()) << c.name;
    DataPipeline want = BasePipeline();
    // A "retry" object that is present sets the optional field even when it is empty, so the
    // expected pipeline needs the defaults in place and not an absent value.
    want.Retry = RetrySettings{};
    c.want(*want.Retry);
    EXPECT_EQ(loaded->front(), want) << c.name;
  }
}

// Combinations of pagination keys that cannot work are lines of the report,
// listed with every other violation.
TEST(ConfigDecodeTest, PaginationCombinationsThatCannotWorkAreReported) {
  struct Case {
    std::string name;
    std::string fields;
    std::string want;  // the report's lines after its first
  };
  // The nextUrl case breaks a schema rule and a combination rule at once: both lines must appear,
  // the schema's first. The CSV case has every key its type needs, so the kind of source is the
  // sole complaint.
  const Case cases[] = {
      {"offset without a page size",
       R"("pagination": {"type": "offset", "param": {"in": "query", "name": "o"}})",
       "- pipelines.0.pagination: type \"offset\" needs pageSize\n"},
      {"cursor without path or parameter", R"("pagination": {"type": "cursor"})",
       "- pipelines.0.pagination: type \"cursor\" needs cursorPath\n"
       "- pipelines.0.pagination: type \"cursor\" needs cursorParam\n"},
      {"nextUrl without path, beside a schema violation",
       R"("pagination": {"type": "nextUrl", "maxPages": 0})",
       "- pipelines.0.pagination.maxPages: Must be greater than or equal to 1\n"
       "- pipelines.0.pagination: type \"nextUrl\" needs nextUrlPath\n"},
      {"a short page without a page size",
       R"("pagination": {"type": "pageNumber", "param": {"in": "query", "name": "p"},
                         "stopOnShortPage": true})",
       "- pipelines.0.pagination: stopOnShortPage needs pageSize\n"},
      {"a cursor on a CSV source",
       R"("sourceType": "CSV", "pagination": {"type": "cursor", "cursorPath": ["n"],
                                              "cursorParam": {"in": "query", "name": "c"}})",
       "- pipelines.0.pagination: type \"cursor\" needs a JSON or XML source; CSV sources page "
       "with \"linkHeader\", \"pageNumber\" or \"offset\"\n"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    // A repeated key ("sourceType") is taken at its later place.
    WriteFile(dir.File("c.json"),
              std::string(R"({"pipelines": [{)") + kBaseFields + ", " + c.fields + "}]}");
    // The heading and all lines are compared as one text, so a report that stopped at the first
    // problem would fail the cases with two lines.
    EXPECT_THAT(GetPipelines(dir.File("c.json")),
                ErrorIs("The config is not valid. see errors :\n" + c.want))
        << c.name;
  }
  // A pipeline without the object, or with one that works, has none.
  WriteFile(dir.File("c.json"), std::string(R"({"pipelines": [{)") + kBaseFields +
                                    R"(, "pagination": {"type": "linkHeader"}}]})");
  // A link header needs neither a parameter nor a page size, so the type alone is a complete
  // object.
  EXPECT_THAT(GetPipelines(dir.File("c.json")), IsOk());
}

// "rateLimit" is a pipeline's own limit or the name of one of the file's
// "rateLimits", which the pipeline then carries with its numbers.
TEST(ConfigDecodeTest, RateLimitOwnOrSharedByName) {
  struct Case {
    std::string name;
    std::string top;     // top-level keys before "pipelines"
    std::string fields;  // the pipeline's
    std::optional<RateLimitSettings> want;
    std::string error;  // the report's lines after its first, instead
  };
  // A shared limit is copied into the pipeline together with its name, so "okta" arrives as 600
  // requests in one minute. A misspelled name gets the nearest declared one as a hint, "okat"
  // leading to "okta", and when nothing is declared the message says so instead. A limit that is
  // declared but not used leaves the pipeline without one.
  const Case cases[] = {
      {"absent: no limit", "", "", std::nullopt, ""},
      {"its own", "", R"("rateLimit": {"requests": 5, "per": "30s"})",
       RateLimitSettings{.Requests = 5, .Per = absl::Seconds(30)}, ""},
      {"shared by name", R"("rateLimits": {"okta": {"requests": 600, "per": "1m"}},)",
       R"("rateLimit": "okta")",
       RateLimitSettings{.Shared = "okta", .Requests = 600, .Per = absl::Minutes(1)}, ""},
      {"declared and not used", R"("rateLimits": {"okta": {"requests": 600, "per": "1m"}},)", "",
       std::nullopt, ""},
      {"an unknown name, with the nearest declared one",
       R"("rateLimits": {"okta": {"requests": 6, "per": "1m"}, "nvd": {"requests": 5, "per": "30s"}},)",
       R"("rateLimit": "okat")", std::nullopt,
       "- pipelines.0.rateLimit: unknown rate limit \"okat\": not declared in \"rateLimits\"; the "
       "nearest is \"okta\"\n"},
      {"a name without any declared", "", R"("rateLimit": "okta")", std::nullopt,
       "- pipelines.0.rateLimit: unknown rate limit \"okta\": the file declares no "
       "\"rateLimits\"\n"},
      {"no requests", "", R"("rateLimit": {"requests": 0, "per": "1s"})", std::nullopt,
       "- pipelines.0.rateLimit.requests: Must be greater than or equal to 1\n"},
      {"a span of no time", R"("rateLimits": {"api": {"requests": 2, "per": "0s"}},)",
       R"("rateLimit": "api")", std::nullopt,
       "- rateLimits.api.per: a rate limit's span must be longer than 0s\n"},
      {"a span that is no duration", "", R"("rateLimit": {"requests": 2, "per": "often"})",
       std::nullopt, "- pipelines.0.rateLimit.per: Does not match pattern"},
      {"a declared limit without its span", R"("rateLimits": {"api": {"requests": 2}},)",
       R"("rateLimit": "api")", std::nullopt, "- rateLimits.api: per is required\n"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    // The text in top brings its own trailing comma, while the one before the pipeline's fields is
    // added here and left out when there are none. Either slip would turn the file into malformed
    // JSON.
    WriteFile(dir.File("c.json"), "{" + c.top + R"("pipelines": [{)" + kBaseFields +
                                      (c.fields.empty() ? "" : ", " + c.fields) + "}]}");
    auto loaded = GetPipelines(dir.File("c.json"));
    if (!c.error.empty()) {
      // Looks for a part of the message because the case with the span "often" gives just the
      // start of its line. Including the heading still ties the expected text to the first line of
      // the report.
      EXPECT_THAT(loaded, ErrorIs(HasSubstr("The config is not valid. see errors :\n" + c.error)))
          << c.name;
      continue;
    }
    ASSERT_THAT(loaded, IsOk()) << c.name;
    EXPECT_EQ(loaded->front().RateLimit, c.want) << c.name;
  }  // Behind another letter case the schema does not look: an empty name and
  // an unknown one are decoding errors, never a limit of some default.
  const std::pair<std::string, std::string> variants[] = {
      {R"("RateLimit": "")",
       "cannot decode pipelines.0.RateLimit: expected an object or the name "
       "of a limit of \"rateLimits\", given string"},
      {R"("RateLimit": "api")", "cannot decode pipelines.0.rateLimit: unknown rate limit \"api\""},
  };
  // These errors come from decoding and so begin with "cannot decode" instead of the report's
  // heading. An empty name is treated as a value of the wrong kind, and a name that is not
  // declared as an unknown limit.
  for (const auto& [fields, want] : variants) {
    WriteFile(dir.File("c.json"),
              std::string(R"({"pipelines": [{)") + kBaseFields + ", " + fields + "}]}");
    EXPECT_THAT(GetPipelines(dir.File("c.json")), ErrorIs(HasSubstr(want))) << fields;
  }
}

// The schema sees only exact keys; a variant in letter case can still bring
// a value of the wrong type.
TEST(ConfigDecodeTest, WrongTypeBehindOtherCaseIsADecodeError) {
  struct Case {
    std::string name;
    std::string extraFields;
    std::string want;
  };
  // The path in each message keeps the spelling of the file, such as "POSTDATA", so that the user
  // can search for it. Inside a list it ends with the position, counted from 0: the null after "a"
  // is DataPath.1.
  const Case cases[] = {
      {"string", R"(, "Separator": 5)",
       "cannot decode pipelines.0.Separator: expected a string, given number"},
      {"boolean", R"(, "IsMultiple": "yes")",
       "cannot decode pipelines.0.IsMultiple: expected a boolean, given string"},
      {"list item", R"(, "DataPath": ["a", null])",
       "cannot decode pipelines.0.DataPath.1: expected a string, given null"},
      {"map value", R"(, "Headers": {"X": 1})",
       "cannot decode pipelines.0.Headers.X: expected a string, given number"},
      {"post data", R"(, "POSTDATA": [1])",
       "cannot decode pipelines.0.POSTDATA: expected an object, given array"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const std::string path = dir.File("c.json");
    WriteFile(path, std::string(R"({"pipelines": [{)") + kBaseFields + c.extraFields + "}]}");
    // Proves that the schema has nothing to say about these files. Without it, a report from
    // validation could be taken for the decoding error this test is about.
    ASSERT_TRUE(validateConfigFile(path)) << c.name;
    auto loaded = GetPipelines(path);
    EXPECT_THAT(loaded, ErrorIs(path + ": " + c.want)) << c.name;
  }
}

// The queue connection takes no user part: a URL with one is refused when
// the file loads, without showing the URL (a password would show with it).
TEST(ConfigDecodeTest, AUserOrPasswordInTheQueueUrlIsRefused) {
  struct Case {
    std::string url;
    bool refused;
  };
  // A user part is an "@" in the host section of the URL, before the first slash. The fourth URL
  // has the sign in its path, query and fragment, where it is ordinary text, so it must load. A
  // user without a password, or a password without a user, is refused as well.
  const Case cases[] = {
      {"ws://user:pa55word@127.0.0.1:8765/", true},
      {"wss://user@queue.example:443", true},
      {"ws://:pa55word@127.0.0.1", true},
      {"ws://127.0.0.1:8765/path@x?k=a@b#f@g", false},
      {"ws://127.0.0.1:8765", false},
  };
  TempDir dir;
  for (const Case& c : cases) {
    std::string fields = kBaseFields;
    const std::string base = "ws://127.0.0.1:8765";
    // Swaps the queue URL inside the base fields, so that URL must stay spelled there exactly as
    // in base. If find did not meet it, replace would throw std::out_of_range.
    fields.replace(fields.find(base), base.size(), c.url);
    const std::string path = dir.File("c.json");
    WriteFile(path, std::string(R"({"pipelines": [{)") + fields + "}]}");
    auto loaded = GetPipelines(path);
    if (!c.refused) {
      EXPECT_THAT(loaded, IsOk()) << c.url;
      continue;
    }
    // The expected message is complete and names the field and the place for credentials, but not
    // the URL itself.
    EXPECT_THAT(loaded, ErrorIs(path + ": pipelines.0.sendaroUrl: a user or password in the URL "
                                       "(user:pass@) is refused; the receiver's credentials go in "
                                       "sendaroAuthData"))
        << c.url;
  }
}

// A path in the form the default path has on Windows is just a file name
// here; it must not be taken for a URL or split.
TEST(ConfigDecodeTest, PathWithDriveLetterAndBackslashesLoads) {
  TempDir dir;
  // Backslashes and the colon are ordinary characters in a POSIX file name, so this makes one file
  // inside dir and no folders.
  const std::string path = dir.File("C:\\Users\\me\\tovaloConfig.json");
  WriteFile(path, std::string(R"({"pipelines": [{)") + kBaseFields + "}]}");
  auto loaded = GetPipelines(path);
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ(loaded->size(), 1u);
}

// The combined example holds one pipeline of each source type.
TEST(ConfigDecodeTest, ThreePipelinesLoadAsWritten) {
  // Compares the example file field by field, so a change to examples/pipelines.json has to be
  // made here as well. Fields that are not assigned below are expected at their defaults.
  auto loaded = GetPipelines(SourceDir() + "/examples/pipelines.json");
  ASSERT_THAT(loaded, IsOk());

  DataPipeline orders;
  orders.Name = "orders";
  orders.CronPattern = "@every 5m";
  orders.Source = "http://127.0.0.1:8766/orders.json";
  orders.SourceType = SourceTypeEnum::JSON;
  orders.HttpMethod = HTTPMethodEnum::GET;
  orders.IsMultiple = true;
  orders.GroupBy = "region";
  orders.DataPath = std::vector<std::string>{"data"};
  orders.RecordTag = "orders";
  orders.PrimaryFields = {"region", "id"};
  orders.Separator = "-";
  // Words such as "NOW - 1D" and "TODAY" are expected as written: loading keeps them as text and
  // does not turn them into dates.
  orders.QueryParams = {{"from", "NOW - 1D"}, {"to", "NOW"}, {"day", "TODAY"}, {"status", "open"}};
  orders.Headers = {{"Accept", "application/json"}};
  orders.SendaroUrl = "ws://127.0.0.1:8765";
  orders.SendaroAuthData =
      Value::Map({{"user", Value::Text("demo")}, {"token", Value::Text("change-me")}});
  orders.TimestampPattern = "YYYY-MM-DDThh:mm:sszz";
  orders.DatePattern = "YYYY-MM-DD";
  orders.Timezone = "Europe/Amsterdam";

  DataPipeline stations;
  stations.Name = "stations";
  stations.CronPattern = "0 0 * * * * *";
  stations.Source = "http://127.0.0.1:8766/stations.xml";
  stations.SourceType = SourceTypeEnum::XML;
  stations.HttpMethod = HTTPMethodEnum::GET;
  stations.DataPath = std::vector<std::string>{"report", "stations"};
  stations.RecordTag = "station";
  // The leading hyphen is kept as part of the field name; loading does not interpret it.
  stations.PrimaryFields = {"-id"};
  stations.QueryParams = {{"since", "NOW - 1h"}, {"date", "TODAY"}};
  stations.Headers = {{"Accept", "application/xml"}, {"X-Requested-At", "NOW"}};
  stations.SendaroUrl = "ws://127.0.0.1:8765";
  stations.TimestampPattern = "YYYY-MM-DD hh:mm:ss";
  stations.DatePattern = "YYYY/MM/DD";
  stations.Timezone = "UTC";

  DataPipeline readings;
  readings.Name = "readings";
  readings.CronPattern = "0 30 9 * * 1 *";
  readings.Source = "http://127.0.0.1:8766/readings.csv";
  readings.SourceType = SourceTypeEnum::CSV;
  readings.HttpMethod = HTTPMethodEnum::POST;
  readings.IsMultiple = true;
  readings.GroupBy = "sensor";
  readings.PrimaryFields = {"sensor", "time"};
  readings.Separator = "@";
  // The post data mixes text, a number, a boolean and a list inside a nested map, and each must
  // keep its own type: 500 stays a number and does not become text.
  readings.PostData = Value::Map({
      {"from", Value::Text("TODAY - 7D")},
      {"to", Value::Text("TODAY")},
      {"limit", Value::Number(500)},
      {"filters",
       Value::Map({{"active", Value::Bool(true)},
                   {"kinds", Value::List({Value::Text("temperature"), Value::Text("humidity")})}})},
  });
  readings.Headers = {{"Content-Type", "application/json"}};
  readings.SendaroUrl = "ws://127.0.0.1:8765";
  readings.TimestampPattern = "YYYY-MM-DDThh:mm:ssZ";
  readings.DatePattern = "YYYY-MM-DD";
  readings.Timezone = "America/New_York";

  // Stops the test when the count is wrong, because the lines below index into the list.
  ASSERT_EQ(loaded->size(), 3u);
  EXPECT_EQ((*loaded)[0], orders);
  EXPECT_EQ((*loaded)[1], stations);
  EXPECT_EQ((*loaded)[2], readings);
  // The CSV pipeline names no data path, and the field must be absent rather than an empty list.
  EXPECT_FALSE((*loaded)[2].DataPath.has_value());
}

TEST(ConfigDecodeTest, EveryExampleLoads) {
  // Takes whatever .json files the folder holds, so a new example is covered without a change
  // here. The check for an empty list keeps a moved folder from passing unnoticed.
  const auto files = FilesIn(SourceDir() + "/examples", ".json");
  ASSERT_FALSE(files.empty());
  for (const fs::path& file : files) {
    auto loaded = GetPipelines(file.string());
    EXPECT_THAT(loaded, IsOk()) << file.filename();
  }
}

}  // namespace
}  // namespace tovalo::config
