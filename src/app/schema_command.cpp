#include "app/schema_command.h"

#include <cstdio>
#include <string>

#include "absl/strings/ascii.h"
#include "config/config_schema.h"

namespace tovalo::app {

std::string PortableSchema(std::string_view schema) {
  // The schema is JSON text, and "(?i:" appears in it only inside patterns;
  // the groups hold letters, digits and "|" only, so no quote or escape
  // needs care.
  constexpr std::string_view kCaseless = "(?i:";
  std::string out;
  size_t at = 0;
  while (true) {
    const size_t open = schema.find(kCaseless, at);
    if (open == std::string_view::npos) break;
    out.append(schema.substr(at, open - at));
    out += '(';
    size_t i = open + kCaseless.size();
    for (; i < schema.size() && schema[i] != ')'; ++i) {
      const char c = schema[i];
      if (absl::ascii_isalpha(static_cast<unsigned char>(c))) {
        out += '[';
        out += absl::ascii_tolower(static_cast<unsigned char>(c));
        out += absl::ascii_toupper(static_cast<unsigned char>(c));
        out += ']';
      } else {
        out += c;
      }
    }
    at = i;  // the closing parenthesis is copied with the rest
  }
  out.append(schema.substr(at));
  return out;
}

Result<int> RunSchema(const Options& /*options*/, const CommandArgs& args) {
  if (!args.plain.empty()) return Fail("unexpected argument: " + args.plain.front());
  std::string text = PortableSchema(config::kConfigSchema);
  if (!text.ends_with('\n')) text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return 0;
}

OperatorCommand SchemaCommand() {
  return OperatorCommand{
      .name = "schema",
      .usage = "Print the JSON Schema of the pipeline file, for editors and validators",
      .run = RunSchema};
}

}  // namespace tovalo::app
