/*
 * Looks up a parsed option; one given as empty still beats the fallback.
 */
#include "app/command_args.h"

namespace tovalo::app {

std::string CommandArgs::Value(const std::string& name, const std::string& fallback) const {
  auto it = values.find(name);
  return it == values.end() ? fallback : it->second;
}

}  // namespace tovalo::app
