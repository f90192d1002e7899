// The operator's commands below the command line: the values they refuse,
// and the schema as other tools read it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/check_command.h"
#include "app/command_args.h"
#include "app/once_command.h"
#include "app/schema_command.h"
#include "app/version_command.h"
#include "config/config_schema.h"
#include "support/matchers.h"

namespace tovalo::app {
namespace {

using ::tovalo::testing::ErrorIs;

TEST(OperatorCommandsUnitTest, RefusedValuesAreUsageErrors) {
  struct Case {
    std::string name;
    // A plain function pointer lets one table hold different commands, provided their run
    // functions share this signature.
    Result<int> (*run)(const Options&, const CommandArgs&);
    CommandArgs args;
    std::string wantError;
  };
  const Case cases[] = {
      {"check with an argument", RunCheck, {.plain = {"x.json"}}, "unexpected argument: x.json"},
      {"check --format",
       RunCheck,
       {.values = {{"format", "yaml"}}},
       "--format must be text or json, given: yaml"},
      {"check --next",
       RunCheck,
       {.values = {{"next", "-1"}}},
       "--next must be a number from 0 to 1000, given: -1"},
      {"check --shard",
       RunCheck,
       {.values = {{"shard", "2/2"}}},
       "invalid value for --shard: invalid shard \"2/2\": want I/N with N at least 1 and I from 0 "
       "to N-1"},
      {"once without a name", RunOnce, {}, "name exactly one pipeline"},
      {"once with two names", RunOnce, {.plain = {"a", "b"}}, "name exactly one pipeline"},
      {"once --spool-max-bytes",
       RunOnce,
       {.values = {{"spool-max-bytes", "0"}}, .plain = {"a"}},
       "invalid value \"0\" for --spool-max-bytes: want a whole number of bytes, at least 1"},
      {"schema with an argument", RunSchema, {.plain = {"x"}}, "unexpected argument: x"},
      {"version with an argument", RunVersion, {.plain = {"x"}}, "unexpected argument: x"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(c.run(Options{}, c.args), ErrorIs(c.wantError)) << c.name;
  }
}

TEST(OperatorCommandsUnitTest, EveryCommandDescribesItself) {
  for (const OperatorCommand& command :
       {CheckCommand(), OnceCommand(), SchemaCommand(), VersionCommand()}) {
    // Checked without a name in the message, since the name is what may be missing here.
    EXPECT_FALSE(command.name.empty());
    EXPECT_FALSE(command.usage.empty()) << command.name;
    EXPECT_NE(command.run, nullptr) << command.name;
    // Options after the arguments only where there are arguments.
    EXPECT_EQ(command.optionsAfterArguments, !command.argsUsage.empty()) << command.name;
  }
}

TEST(OperatorCommandsUnitTest, PortableSchemaSpellsOutCaselessGroups) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"no group", "^a+$", "^a+$"},
      {"one group", "^(?i:jan|feb)x$", "^([jJ][aA][nN]|[fF][eE][bB])x$"},
      {"digits kept", "(?i:a1)(?i:b)", "([aA]1)([bB])"},
  };
  for (const Case& c : cases) EXPECT_EQ(PortableSchema(c.in), c.want) << c.name;
  // The built-in schema keeps no inline flag, and only patterns change.
  const std::string portable = PortableSchema(config::kConfigSchema);
  EXPECT_EQ(portable.find("(?"), std::string::npos);
  EXPECT_NE(portable.find("[jJ][aA][nN]"), std::string::npos);
}

}  // namespace
}  // namespace tovalo::app
