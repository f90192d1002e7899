#pragma once

#include <string>
#include <string_view>

#include "app/command_args.h"
#include "app/options.h"

namespace tovalo::app {

// The built-in JSON Schema as editors and other validators read it: the same
// rules, with every pattern written in the syntax common to every regular
// expression dialect those tools use. A group that ignores letter case,
// "(?i:jan|feb)", becomes "([jJ][aA][nN]|[fF][eE][bB])".
std::string PortableSchema(std::string_view schema);

// `tovalo schema`: the pipeline file's JSON Schema (draft 7) on standard
// output, for an editor's completion and checks. Status 0.
[[nodiscard]] Result<int> RunSchema(const Options& options, const CommandArgs& args);
OperatorCommand SchemaCommand();

}  // namespace tovalo::app
