#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

// Where the state of stateful pipelines lives between runs: the watermark of
// each state key. The run reaches it only through Store, so a store that
// several machines share can take the place of the embedded one without any
// change to the run.
namespace tovalo::state {

// What one state key holds.
struct Saved {
  // The mode that saved it ("window", "maxValue", "token"); empty when an
  // operator set the value for a key no run had saved yet, which the next
  // run of any mode adopts.
  std::string mode = {};
  // For mode "maxValue": the field type that saved it; empty otherwise.
  std::string fieldType = {};
  // The watermark: an instant in RFC 3339 UTC for the time-based modes, the
  // decimal text of a number, or the text of a string or token.
  std::string watermark = {};
  // When it was written (RFC 3339 UTC), and the due instant of the run that
  // wrote it, empty when none (an operator, `once`).
  std::string savedAt = {};
  std::string runDue = {};

  friend bool operator==(const Saved&, const Saved&) = default;
};

// A key's state as read, with the version a later CompareAndSet expects.
struct Loaded {
  Saved saved = {};
  std::string version = {};  // opaque

  friend bool operator==(const Loaded&, const Loaded&) = default;
};

// The state of every key. Implementations are thread-safe: runs of several
// pipelines read and commit at once.
class Store {
 public:
  virtual ~Store() = default;

  // Where the store is, for messages ("/var/lib/tovalo/state").
  [[nodiscard]] virtual std::string Where() const = 0;

  // The state of `key`, or nullopt when none was ever saved (or it was
  // reset). Fails with a line an operator can act on when the stored state
  // cannot be read or is damaged: a run must not start over from its initial
  // value behind the operator's back.
  [[nodiscard]] virtual Result<std::optional<Loaded>> Load(std::string_view key) = 0;

  // Writes `value` for `key` if the key is still at `expectedVersion`
  // (nullopt: the key must have no state), durably before returning. Returns
  // false, writing nothing, when someone else wrote the key meanwhile.
  [[nodiscard]] virtual Result<bool> CompareAndSet(
      std::string_view key, const std::optional<std::string>& expectedVersion,
      const Saved& value) = 0;

  // Forgets the state of `key`; the next run starts from the pipeline's
  // initial value. Removing a key that has none succeeds.
  [[nodiscard]] virtual Status Remove(std::string_view key) = 0;

  // The keys that have state, in ascending byte order.
  [[nodiscard]] virtual Result<std::vector<std::string>> Keys() = 0;
};

}  // namespace tovalo::state
