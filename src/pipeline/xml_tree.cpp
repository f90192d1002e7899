#include "pipeline/xml_tree.h"

#include <optional>
#include <utility>

namespace tovalo::pipeline {

Result<Value> DecodeXmlTree(std::string_view data) {
  core::DecodeBudget budget = core::DecodeBudget::Unlimited();
  return DecodeXmlTree(data, budget);
}

Result<Value> DecodeXmlTree(std::string_view data, core::DecodeBudget& budget, core::Arena* arena) {
  {
    // The quick reader builds into an arena and a budget of its own, so that
    // nothing of what it built stays behind when it gives up.
    std::optional<core::Arena> trial;
    if (arena != nullptr) trial.emplace(arena->advice());
    core::DecodeBudget trialBudget(budget.limit());
    (void)trialBudget.Charge(budget.used());
    std::optional<Result<Value>> quick =
        ReadXmlTreeQuickly(data, trialBudget, trial ? &*trial : nullptr);
    if (quick) {
      // The same verdict: over the limit exactly when the trial was.
      (void)budget.Charge(trialBudget.used() - budget.used());
      if (arena != nullptr) arena->Absorb(*trial);
      return std::move(*quick);
    }
  }
  return ReadXmlTreeWithExpat(data, budget, arena);
}

}  // namespace tovalo::pipeline
