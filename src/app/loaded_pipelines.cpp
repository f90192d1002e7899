/*
 * Reads the configuration, decodes it into records and builds each one in turn. A read or decode
 * failure ends the load with a single error. A failed build costs only its own pipeline, so a
 * result with errors can still hold usable ones.
 */
#include "app/loaded_pipelines.h"

#include <utility>

#include "config/pipeline_file.h"

namespace tovalo::app {

LoadedPipelines LoadBuiltPipelines(const std::string& configPath,
                                   pipeline::RateLimiters* limiters) {
  LoadedPipelines loaded;
  pipeline::RateLimiters ofThisLoad;
  if (limiters == nullptr) limiters = &ofThisLoad;
  const auto refused = [&loaded](const Error& error) {
    loaded.errors.push_back("error loading pipeline configuration" + error.message());
    // A captured reference is not moved implicitly on return; without the move the result would be
    // copied.
    return std::move(loaded);
  };
  Result<std::string> text = config::ReadConfigFile(configPath);
  if (!text) return refused(text.error());
  // Kept before decoding, so a file that reads but does not decode still hands back its text.
  loaded.text = std::move(*text);
  Result<std::vector<config::DataPipeline>> records =
      config::GetPipelinesFromText(configPath, loaded.text);
  if (!records) return refused(records.error());
  for (config::DataPipeline& record : *records) {
    Result<pipeline::BuiltPipeline> built = pipeline::BuildPipeline(std::move(record), limiters);
    if (!built) {
      loaded.errors.push_back(built.error().message());
      continue;
    }
    loaded.built.push_back(std::make_shared<const pipeline::BuiltPipeline>(std::move(*built)));
  }
  return loaded;
}

}  // namespace tovalo::app
