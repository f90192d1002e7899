// The one loader of run, check and once: the file read once, every pipeline
// built once, and every fault reported rather than the first.
#include "app/loaded_pipelines.h"

#include <gtest/gtest.h>

#include <string>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "support/process.h"

namespace tovalo::app {
namespace {

std::string Pipeline(const std::string& name, const std::string& cron) {
  return absl::StrCat(R"({"name": ")", name, R"(", "cronPattern": ")", cron, R"(",
    "source": "http://127.0.0.1:8766/o", "sourceType": "JSON", "httpMethod": "GET",
    "isMultiple": false, "primaryFields": ["id"], "sendaroUrl": "ws://127.0.0.1:8765",
    "timestampPattern": "YYYY-MM-DD", "datePattern": "YYYY-MM-DD", "timezone": "UTC"})");
}

TEST(LoadBuiltPipelinesTest, BuildsEachOnceAndKeepsEveryFault) {
  testing::TempDir dir;
  struct Case {
    std::string name;
    std::string file;  // "": no file at all
    std::vector<std::string> wantBuilt;
    size_t wantErrors;
    std::string wantFirstErrorPrefix;
  };
  const std::string good = absl::StrCat(R"({"pipelines": [)", Pipeline("a", "@every 1m"), ",",
                                        Pipeline("b", "0 */5 * * * * *"), "]}");
  const std::string oneBad = absl::StrCat(R"({"pipelines": [)", Pipeline("a", "@every 1m"), ",",
                                          Pipeline("late", "0 0 25 * * * *"), ",",
                                          Pipeline("later", "0 0 26 * * * *"), "]}");
  const Case cases[] = {
      {"two good pipelines", good, {"a", "b"}, 0, ""},
      {"the pipelines that build are kept, each fault listed", oneBad, {"a"}, 2, ""},
      {"no file", "", {}, 1, "error loading pipeline configuration"},
      {"not JSON", "{\"pipelines\": [", {}, 1, "error loading pipeline configuration"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = dir.File(absl::StrCat("p", n++, ".json"));
    if (!c.file.empty()) testing::WriteFile(path, c.file);
    const LoadedPipelines loaded = LoadBuiltPipelines(path);
    std::vector<std::string> built;
    for (const auto& one : loaded.built) built.push_back(one->record.Name);
    EXPECT_EQ(built, c.wantBuilt) << c.name;
    ASSERT_EQ(loaded.errors.size(), c.wantErrors) << c.name;
    EXPECT_EQ(loaded.ok(), c.wantErrors == 0) << c.name;
    if (!c.wantFirstErrorPrefix.empty()) {
      EXPECT_TRUE(absl::StartsWith(loaded.errors[0], c.wantFirstErrorPrefix)) << loaded.errors[0];
    }
    // The text is kept for check's report only when the file was read.
    EXPECT_EQ(loaded.text, c.file) << c.name;
  }
}

}  // namespace
}  // namespace tovalo::app
