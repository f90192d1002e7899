/*
 * Checks how a run follows a source over several pages and merges them into one message. Two tests
 * call the parsing helpers NextLink and RawJsonAt directly; the others go through RunOnce, which
 * builds a pipeline, runs it against a scripted local server and returns the text handed to a fake
 * publisher. The script holds the same five records under several paging styles, so a paged run
 * can be compared with an unpaged one. The server is shared by the whole fixture and its request
 * log keeps growing, whereas publishers and state stores are made anew for each run or case.
 */
#include "pipeline/pagination.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "pipeline/built_pipeline.h"
#include "pipeline/production_environment.h"
#include "pipeline/run.h"
#include "state/file_store.h"
#include "support/fake_environment.h"
#include "support/matchers.h"
#include "support/process.h"
#include "support/recording_server.h"

namespace tovalo::pipeline {
namespace {

using testing::ErrorIs;
using ::testing::HasSubstr;
using testing::IsOk;
using Kind = config::PaginationSettings::Kind;
using Place = config::RequestInjection::Place;

// Each string in fields is one Link header line, and one line may hold several links. The result
// is the reference as written, not yet resolved against the page's URL. An empty reference is a
// real answer, "", and differs from nullopt, which means that no next link was named.
TEST(NextLinkTest, ReadsLinkFieldsAsTheyAreWritten) {
  struct Case {
    const char* name;
    std::vector<std::string_view> fields;
    std::optional<std::string> want;
  } cases[] = {
      {"plain", {R"(<https://a.test/x?page=2>; rel="next")"}, "https://a.test/x?page=2"},
      {"comma in the URL",
       {R"(<https://a.test/x?ids=1,2&page=2>; rel="next")"},
       "https://a.test/x?ids=1,2&page=2"},
      {"quoted comma in a parameter",
       {R"(<https://a.test/1>; title="a, b"; rel="prev", <https://a.test/3>; rel="next")"},
       "https://a.test/3"},
      {"several relation types",
       {R"(<https://a.test/9>; rel="last", </x?p=2>; rel="NEXT last")"},
       "/x?p=2"},
      {"unquoted rel", {"<?page=3>; rel=next"}, "?page=3"},
      {"two field lines",
       {R"(<https://a.test/1>; rel="prev")", R"(<https://a.test/3>; rel="next")"},
       "https://a.test/3"},
      {"only prev", {R"(<https://a.test/1>; rel="prev")"}, std::nullopt},
      {"second rel ignored", {R"(<https://a.test/1>; rel="prev"; rel="next")"}, std::nullopt},
      {"anchored link skipped",
       {R"(<https://a.test/o>; rel="next"; anchor="#x", <https://a.test/2>; rel="next")"},
       "https://a.test/2"},
      {"empty reference", {R"(<>; rel="next")"}, ""},
      {"no link at all", {}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(NextLink(c.fields), c.want) << c.name;
}

// The result is a slice of the JSON text itself, so strings keep their quotes and escapes, and a
// 20-digit number keeps digits that a double would round away.
TEST(RawJsonAtTest, TheValueAsWritten) {
  const std::string body =
      R"({"meta": {"next": 12345678901234567890, "s": "a\"b", "n": null}, "meta2": 1, "x": 1, "x": 2})";
  EXPECT_EQ(RawJsonAt(body, {"meta", "next"}), "12345678901234567890");
  EXPECT_EQ(RawJsonAt(body, {"meta", "s"}), R"("a\"b")");
  // A null that is present comes back as the text "null"; nullopt is kept for a path that leads
  // nowhere.
  EXPECT_EQ(RawJsonAt(body, {"meta", "n"}), "null");
  EXPECT_EQ(RawJsonAt(body, {"x"}), "2") << "the later of repeated keys";
  EXPECT_EQ(RawJsonAt(body, {"meta", "missing"}), std::nullopt);
  // The path goes on below a number, which has no members, so nothing is found.
  EXPECT_EQ(RawJsonAt(body, {"meta2", "deeper"}), std::nullopt);
}

// A source that pages each way and fails on demand; {other} is a port where
// nobody listens.
constexpr const char* kScript = R"({
  "/all": {"body": "[{\"id\":1},{\"id\":2},{\"id\":3},{\"id\":4},{\"id\":5}]"},
  "/link": {"headers": [["Link", "<http://127.0.0.1:{port}/link?page=2>; rel=\"next\"; title=\"a, b\""]],
            "body": "[{\"id\":1},{\"id\":2}]"},
  "/link?page=2": {"headers": [["Link", "</link?page=1>; rel=\"prev\""], ["Link", "<?page=3>; rel=\"next last\""]],
                   "body": "[{\"id\":3},{\"id\":4}]"},
  "/link?page=3": {"headers": [["Link", "</link?page=2>; rel=\"prev\""]], "body": "[{\"id\":5}]"},
  "/nu": {"body": "{\"items\":[{\"id\":1},{\"id\":2}],\"links\":{\"next\":\"?p=2\"}}"},
  "/nu?p=2": {"body": "{\"items\":[{\"id\":3},{\"id\":4}],\"links\":{\"next\":\"/nu?p=3\"}}"},
  "/nu?p=3": {"body": "{\"items\":[{\"id\":5}],\"links\":{\"next\":null}}"},
  "/cur": {"body": "{\"items\":[{\"id\":1},{\"id\":2}],\"meta\":{\"next\":\"abc\"}}"},
  "/cur?cursor=abc": {"body": "{\"items\":[{\"id\":3},{\"id\":4}],\"meta\":{\"next\":12345678901234567890}}"},
  "/cur?cursor=12345678901234567890": {"body": "{\"items\":[{\"id\":5}],\"meta\":{\"next\":\"\"}}"},
  "/pn?page=1": {"body": "[{\"id\":1},{\"id\":2}]"},
  "/pn?page=2": {"body": "[{\"id\":3},{\"id\":4}]"},
  "/pn?page=3": {"body": "[{\"id\":5}]"},
  "/pn?page=4": {"body": "[]"},
  "/off?limit=2&offset=0": {"body": "[{\"id\":1},{\"id\":2}]"},
  "/off?limit=2&offset=2": {"body": "[{\"id\":3},{\"id\":4}]"},
  "/off?limit=2&offset=4": {"body": "[{\"id\":5}]"},
  "/self": {"headers": [["Link", "<>; rel=\"next\""]], "body": "[{\"id\":1}]"},
  "/a": {"headers": [["Link", "</b>; rel=\"next\""]], "body": "[{\"id\":1}]"},
  "/b": {"headers": [["Link", "</a>; rel=\"next\""]], "body": "[{\"id\":2}]"},
  "/same": {"body": "[{\"id\":1}]"},
  "/fail": {"headers": [["Link", "</fail?page=2>; rel=\"next\""]], "body": "[{\"id\":1}]"},
  "/fail?page=2": {"status": 500, "body": "boom"},
  "/other": {"headers": [["Link", "<http://127.0.0.1:{other}/x>; rel=\"next\""]], "body": "[{\"id\":1}]"},
  "/endless": {"headers": [["Link", "</endless?n=2>; rel=\"next\""]], "body": "[{\"id\":1}]"},
  "/endless?n=2": {"headers": [["Link", "</endless?n=3>; rel=\"next\""]], "body": "[{\"id\":2}]"},
  "/endless?n=3": {"headers": [["Link", "</endless?n=4>; rel=\"next\""]], "body": "[{\"id\":3}]"},
  "/state": {"body": "{\"items\":[{\"id\":4,\"at\":\"2026-12-14T06:00:00.5Z\",\"seq\":12345678901234567891,\"late\":1},{\"id\":3,\"at\":\"2026-12-14T05:00:00Z\",\"seq\":12345678901234567890,\"late\":2}],\"next\":\"?p=2\",\"sync\":\"t-1\"}"},
  "/state?p=2": {"body": "{\"items\":[{\"id\":2,\"at\":\"2026-12-14T04:00:00+01:00\",\"seq\":12345678901234567889,\"late\":12345678901234567891},{\"id\":1,\"seq\":1,\"late\":\"soon\"}],\"next\":\"?p=3\",\"sync\":12345678901234567890}"},
  "/state?p=3": {"body": "{\"items\":[],\"next\":null}"}
})";

// Tests share one server through the static pointer, so a test that looks at recorded requests
// must first note how many are already there.
class PaginationTest : public ::testing::Test {
 protected:
  // Fills in {other} with a free port before the server starts; {port} stays in the script for the
  // server, whose own port is not known here.
  static void SetUpTestSuite() {
    server_ = new testing::RecordingServer(
        absl::StrReplaceAll(kScript, {{"{other}", absl::StrCat(testing::FreeTcpPort())}}));
  }
  static void TearDownTestSuite() { delete server_; }
  // A fatal failure in SetUp skips the test body, so no test runs against a server that did not
  // start.
  void SetUp() override { ASSERT_TRUE(server_->started()) << server_->error(); }

  // The name "pages" is also the key under which the state tests look up what was saved.
  // PrimaryFields names the id that every scripted record has.
  static config::DataPipeline Pipeline(const std::string& path) {
    config::DataPipeline p;
    p.Name = "pages";
    p.CronPattern = "@every 1m";
    p.Source = server_->Url(path);
    p.PrimaryFields = {"id"};
    p.SendaroUrl = "ws://127.0.0.1:1";
    p.TimestampPattern = "YYYY-MM-DD";
    p.DatePattern = "YYYY-MM-DD";
    p.Timezone = "UTC";
    return p;
  }

  static config::PaginationSettings Pages(Kind type) {
    config::PaginationSettings pages;
    pages.Type = type;
    return pages;
  }

  // One run; the message published, or the run's error.
  Result<std::string> RunOnce(config::DataPipeline p, RunFigures* figures = nullptr,
                              state::Store* store = nullptr) {
    // Takes p by value and moves it into the build, so callers can go on using their own record. A
    // build error is returned in the same way as a run error, which lets a test match either
    // through the one Result.
    Result<BuiltPipeline> built = BuildPipeline(std::move(p));
    if (!built) return Fail(built.error());
    testing::FakePublisher publisher;
    Environment env = production_.Get();
    // The publisher lives on this stack frame; the message is copied into the result before it
    // goes away.
    env.publisher = &publisher;
    // Null when the caller passed no store, as in the tests that do not look at state.
    env.state = store;
    TOVALO_RETURN_IF_ERROR(pipeline::Run(*built, env, std::stop_token(), figures));
    // A run that succeeds but publishes nothing, or publishes page by page, becomes an error here,
    // so each successful RunOnce also proves that exactly one message was sent.
    if (publisher.published().size() != 1) return Fail("not one message");
    return publisher.published().front().message;
  }

  static testing::RecordingServer* server_;
  ProductionEnvironment production_;
};

testing::RecordingServer* PaginationTest::server_ = nullptr;

TEST_F(PaginationTest, EachTypeMergesThreePagesIntoOneMessage) {
  // All five records in a single response: the merged message of every paging type is measured
  // against this one.
  const config::DataPipeline reference = Pipeline("/all");
  Result<std::string> whole = RunOnce(reference);
  ASSERT_THAT(whole, IsOk());

  struct Case {
    const char* name;
    std::string path;
    config::PaginationSettings pages;
    std::vector<std::string> dataPath;
    size_t requests;
  };
  config::PaginationSettings nextUrl = Pages(Kind::kNextUrl);
  // The path leads to a member of the page body. The script gives "?p=2" first and "/nu?p=3" next,
  // so both forms of relative reference are resolved, and the null on the third page ends the run.
  nextUrl.NextUrlPath = {"links", "next"};
  config::PaginationSettings cursor = Pages(Kind::kCursor);
  // The first token is the string abc and the second a bare 20-digit number, which must reach the
  // query with every digit or the script has no matching entry. An empty string ends the paging.
  cursor.CursorPath = {"meta", "next"};
  cursor.CursorParam = config::RequestInjection{Place::kQuery, "cursor", {}};
  config::PaginationSettings pageNumber = Pages(Kind::kPageNumber);
  pageNumber.Param = config::RequestInjection{Place::kQuery, "page", {}};
  config::PaginationSettings offset = Pages(Kind::kOffset);
  offset.Param = config::RequestInjection{Place::kQuery, "offset", {}};
  // With two records a page the offsets are 0, 2 and 4. The page at offset 4 holds one record,
  // fewer than PageSize, so StopOnShortPage ends the run without asking for offset 6.
  offset.PageSize = 2;
  offset.PageSizeParam = config::RequestInjection{Place::kQuery, "limit", {}};
  offset.StopOnShortPage = true;
  // The last column is the number of requests. Page numbering needs a fourth because
  // StopOnShortPage is not set there: page 3 with its single record does not end the run, the
  // empty page 4 does.
  Case cases[] = {
      {"linkHeader", "/link", Pages(Kind::kLinkHeader), {}, 3},
      {"nextUrl", "/nu", nextUrl, {"items"}, 3},
      {"cursor with an exact numeric token", "/cur", cursor, {"items"}, 3},
      {"pageNumber ends on an empty page", "/pn", pageNumber, {}, 4},
      {"offset ends on a short page", "/off", offset, {}, 3},
  };
  for (Case& c : cases) {
    config::DataPipeline p = Pipeline(c.path);
    p.Pagination = c.pages;
    // Set just for sources that wrap their records in an object; the others answer with a bare
    // array.
    if (!c.dataPath.empty()) p.DataPath = c.dataPath;
    RunFigures figures;
    Result<std::string> message = RunOnce(p, &figures);
    ASSERT_THAT(message, IsOk()) << c.name;
    // The message contains the source URL, which differs between the two runs, so it is swapped
    // before the texts are compared. Everything else, including record order, has to match byte
    // for byte.
    EXPECT_EQ(*message, absl::StrReplaceAll(*whole, {{reference.Source, p.Source}})) << c.name;
    EXPECT_EQ(figures.requests, c.requests) << c.name;
    EXPECT_EQ(figures.pages, c.requests) << c.name;
    EXPECT_EQ(figures.records, 5u) << c.name;
  }
}

TEST_F(PaginationTest, APageThatCannotBeFollowedFailsTheRunAndNothingIsSent) {
  // The script has one entry for /same and none per page, so page=1 and page=2 get the same body.
  // That is what the run has to notice, since the two request URLs differ and no loop shows in
  // them.
  config::PaginationSettings same = Pages(Kind::kPageNumber);
  same.Param = config::RequestInjection{Place::kQuery, "page", {}};
  config::PaginationSettings limited = Pages(Kind::kLinkHeader);
  limited.MaxPages = 2;
  struct Case {
    const char* name;
    std::string path;
    config::PaginationSettings pages;
    // Errors are given as fragments because the full texts contain ports that change from run to
    // run. In the loop cases /self repeats page 1 at once, at page 2, while /a goes through /b and
    // meets page 1 again at page 3.
    std::string error;
  } cases[] = {
      {"a link to itself", "/self", Pages(Kind::kLinkHeader),
       "pagination: the source named the request of page 1 again at page 2 (a loop: "},
      {"A to B to A", "/a", Pages(Kind::kLinkHeader),
       "pagination: the source named the request of page 1 again at page 3 (a loop: "},
      {"a page parameter the source ignores", "/same", same,
       "pagination: page 2 came back identical to page 1: the source seems to ignore the page "
       "parameter \"page\" (query); nothing was sent"},
      {"page 2 answers 500", "/fail", Pages(Kind::kLinkHeader),
       "/fail?page=2\": status 500 Internal Server Error: boom (page 2 after 1 pages; nothing was "
       "sent)"},
      {"a next page on another port", "/other", Pages(Kind::kLinkHeader),
       "pagination: the next page is on another origin (http://127.0.0.1:"},
      {"the page limit", "/endless", limited,
       "pagination: stopped at the limit of 2 pages while the source still named a next page; "
       "nothing was sent (raise pagination.maxPages, or set pagination.onLimit to \"publish\")"},
  };
  for (Case& c : cases) {
    config::DataPipeline p = Pipeline(c.path);
    p.Pagination = c.pages;
    Result<std::string> got = RunOnce(p);
    EXPECT_THAT(got, ErrorIs(HasSubstr(c.error)))
        << c.name << ": " << (got ? *got : got.error().message());
  }
  // With "publish", the limit sends what was read.
  config::DataPipeline p = Pipeline("/endless");
  // Same source and same limit of 2 as in the failing case, so this one flag decides between an
  // error and a message. Two pages of one record each give the 2 records expected below.
  limited.PublishOnLimit = true;
  p.Pagination = limited;
  RunFigures figures;
  ASSERT_THAT(RunOnce(p, &figures), IsOk());
  EXPECT_EQ(figures.records, 2u);
}

// Over pages, maxValue takes the largest value of every page's records (the
// newest first here, so the first page holds most of them), numbers by their
// digits; token mode keeps the last page's token, and a last page without
// one leaves the state as it was.
TEST_F(PaginationTest, TheStateReadsEveryPageAndTheTokenOfTheLast) {
  // The /state source has two pages with two records each and an empty third one, whose null ends
  // the paging.
  config::PaginationSettings nextUrl = Pages(Kind::kNextUrl);
  nextUrl.NextUrlPath = {"next"};
  using config::StateFieldType;
  struct Case {
    std::string name;
    config::StateSettings state;
    std::string wantError;  // a fragment; "" for a run that delivers
    std::string wantWatermark;
  };
  // The starting value has to suit the field type: a time expression for timestamps, a plain
  // number otherwise.
  auto maxValue = [](std::string field, StateFieldType type) {
    return config::StateSettings{.Mode = config::StateMode::kMaxValue,
                                 .Initial = type == StateFieldType::kTimestamp ? "NOW - 1D" : "0",
                                 .Field = {std::move(field)},
                                 .FieldType = type,
                                 .Format = config::StateFormat::kRfc3339};
  };
  // The field runs 1, 2, 12345678901234567891, "soon" over the two pages. With skipping on, the
  // text is passed over and the third value wins; the same field without skipping is the failing
  // case further down.
  config::StateSettings lateSkipping = maxValue("late", StateFieldType::kNumber);
  lateSkipping.SkipBadValues = true;
  // The index in records[3] counts from zero over the whole run: page 1 holds 0 and 1, page 2
  // holds 2 and 3. The seq values end in 891, 890 and 889, and doubles of that size lie 2048
  // apart, so a comparison through double would see them as equal. The oldest record has no "at"
  // at all, and the timestamp case still delivers.
  const std::vector<Case> cases = {
      {"timestamps, newest first", maxValue("at", StateFieldType::kTimestamp), "",
       "2026-12-14T06:00:00.5Z"},
      {"twenty digits a double cannot tell apart", maxValue("seq", StateFieldType::kNumber), "",
       "12345678901234567891"},
      {"the largest on the second page", lateSkipping, "", "12345678901234567891"},
      {"a bad value on the second page named by its place in the run",
       maxValue("late", StateFieldType::kNumber),
       "state: records[3].late is \"soon\", not a number; nothing was saved", ""},
      {"the token of the last page that names one",
       config::StateSettings{.Mode = config::StateMode::kToken, .TokenPath = {"sync"}}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so an empty store means that this case saved nothing, not
    // that an earlier one was overwritten.
    testing::TempDir dir;
    Result<std::unique_ptr<state::FileStore>> store = state::FileStore::Open(dir.File("state"));
    ASSERT_THAT(store, IsOk());
    config::DataPipeline p = Pipeline("/state");
    p.DataPath = std::vector<std::string>{"items"};
    p.Pagination = nextUrl;
    p.State = c.state;
    Result<std::string> message = RunOnce(p, nullptr, store->get());
    if (!c.wantError.empty()) {
      EXPECT_THAT(message, ErrorIs(HasSubstr(c.wantError)));
      // A failed run must leave no state behind, or the next run would start after records that
      // were never delivered.
      EXPECT_THAT((*store)->Load("pages"), testing::IsOkAndHolds(std::nullopt));
      continue;
    }
    ASSERT_THAT(message, IsOk());
    Result<std::optional<state::Loaded>> saved = (*store)->Load("pages");
    ASSERT_THAT(saved, IsOk());
    // The last page named no token: nothing to move to.
    if (c.wantWatermark.empty()) {
      EXPECT_EQ(*saved, std::nullopt);
      continue;
    }
    // Stops the test before the optional is dereferenced on the next line.
    ASSERT_NE(*saved, std::nullopt);
    EXPECT_EQ((*saved)->saved.watermark, c.wantWatermark);
  }

  // Without the empty third page, the second page's numeric token is the
  // last, kept digit for digit.
  testing::TempDir dir;
  Result<std::unique_ptr<state::FileStore>> store = state::FileStore::Open(dir.File("state"));
  ASSERT_THAT(store, IsOk());
  config::DataPipeline p = Pipeline("/state");
  p.DataPath = std::vector<std::string>{"items"};
  // Two pages are read, then the limit publishes instead of failing. The last page is now the
  // second, whose "sync" is a bare number, so the saved watermark is its digits without quotes.
  nextUrl.MaxPages = 2;
  nextUrl.PublishOnLimit = true;
  p.Pagination = nextUrl;
  p.State = config::StateSettings{.Mode = config::StateMode::kToken, .TokenPath = {"sync"}};
  ASSERT_THAT(RunOnce(p, nullptr, store->get()), IsOk());
  Result<std::optional<state::Loaded>> saved = (*store)->Load("pages");
  ASSERT_THAT(saved, IsOk());
  ASSERT_NE(*saved, std::nullopt);
  EXPECT_EQ((*saved)->saved.watermark, "12345678901234567890");
}

// The credentials of "auth" go with every page of the source's origin.
TEST_F(PaginationTest, EveryPageOfTheSourcesOriginCarriesTheAuthHeader) {
  // The links on the way take two forms, an absolute URL on page 1 and a bare "?page=3" on page 2,
  // and both stay on the server's own origin.
  config::DataPipeline p = Pipeline("/link");
  p.Pagination = Pages(Kind::kLinkHeader);
  p.Auth =
      config::AuthSettings{.Type = config::AuthSettings::Kind::kBearer, .Token = "page-token-4c1"};
  // Earlier tests have left requests in the shared log, so the three of this run are the ones from
  // this index on.
  const size_t before = server_->Requests().size();
  ASSERT_THAT(RunOnce(p), IsOk());
  const std::vector<testing::RecordedRequest> requests = server_->Requests();
  ASSERT_EQ(requests.size(), before + 3);
  for (size_t i = before; i < requests.size(); ++i) {
    // Comparing the whole list also rules out a header that is sent twice on a later page.
    EXPECT_EQ(requests[i].Values("Authorization"),
              std::vector<std::string>{"Bearer page-token-4c1"})
        << requests[i].line;
  }
}

}  // namespace
}  // namespace tovalo::pipeline
