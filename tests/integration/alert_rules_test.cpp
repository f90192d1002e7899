// The alert rules shipped for Prometheus (packaging/prometheus/tovalo-rules.yml):
// Prometheus's own promtool checks them and runs their unit tests
// (tests/prometheus/tovalo_rules_test.yml: alerts over a restart, none about
// a pipeline a reload removed), and observability.md shows them as they are.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "absl/strings/str_split.h"
#include "support/process.h"

// Options are written with designated initialisers that leave the others'
// defaults in place.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tovalo::testing {
namespace {

namespace fs = std::filesystem;

const char kRules[] = "/packaging/prometheus/tovalo-rules.yml";

// Finds `program` on PATH; empty when it is not there.
std::string FindProgram(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return "";
  for (absl::string_view dir : absl::StrSplit(path, ':')) {
    fs::path candidate = fs::path(std::string(dir)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return "";
}

TEST(AlertRulesTest, PromtoolPassesTheRulesAndTheirTests) {
  const std::string promtool = FindProgram("promtool");
  if (promtool.empty()) {
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus; "
                    "scripts/install-deps.sh installs it)";
  }
  ProcessResult checked = RunProcess({promtool, "check", "rules", SourceDir() + kRules});
  EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;
  // promtool finds the rules file relative to the test file.
  ProcessResult tested = RunProcess({promtool, "test", "rules", "tovalo_rules_test.yml"},
                                    RunOptions{.workingDir = SourceDir() + "/tests/prometheus"});
  EXPECT_EQ(tested.exitCode, 0) << tested.out << tested.err;
}

// An operator copies the rules from the docs: they are the tested file's.
TEST(AlertRulesTest, TheDocsShowTheTestedRules) {
  const std::string rules = ReadFile(SourceDir() + kRules);
  const std::string docs = ReadFile(SourceDir() + "/docs/observability.md");
  const std::string groups = rules.substr(rules.find("groups:\n"));
  EXPECT_NE(docs.find("```yaml\n" + groups + "```\n"), std::string::npos)
      << "docs/observability.md should show, in a yaml block, the rules from groups: on as in "
      << kRules;
}

}  // namespace
}  // namespace tovalo::testing
