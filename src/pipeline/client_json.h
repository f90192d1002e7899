#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/arena.h"
#include "core/error.h"
#include "core/text_sink.h"
#include "core/value.h"

namespace tovalo::pipeline {

// The message sent to the queue server.
struct ClientJSON {
  // The arena that holds the records' blocks when a run decoded them into
  // one (see Value): it lives as long as the message. Declared first so that
  // it goes after the values; assignment lets the old values go before the
  // old arena.
  std::shared_ptr<const core::Arena> Storage;
  bool IsMultiple = false;
  Value Meta = Value::EmptyMap();
  Value Data = Value::EmptyMap();
  // Not part of the text: the records filed in Data, and the records dropped
  // because a later record had the same key (in the same group).
  size_t Records = 0;
  size_t Replaced = 0;
  // Per primary field, in order: the records that lacked it (their keys hold
  // "<nil>" in its place). A field named wrong shows here as every record.
  std::vector<size_t> MissingPrimaryFields;

  ClientJSON() = default;
  ClientJSON(const ClientJSON&) = default;
  ClientJSON(ClientJSON&&) noexcept = default;
  ClientJSON& operator=(const ClientJSON& other);
  ClientJSON& operator=(ClientJSON&& other) noexcept;
  ~ClientJSON() = default;

  // Writes the message's JSON text, {"isMultiple":..,"meta":{..},"data":{..}}
  // in that order with everything inside written by the JSON writer, to
  // `sink` in pieces of about 64 KiB, so that the whole text is never held;
  // returns its length. Fails with the sink's first error, or for a number
  // that is not finite once the text before it may have been handed on:
  // CheckWritable first to fail before.
  [[nodiscard]] Result<size_t> WriteJson(const core::TextSink& sink) const;

  // The same text gathered into one string, for tests and tools: a run
  // never holds it whole.
  [[nodiscard]] Result<std::string> ToJson() const;

  // Fails with WriteJson's error when the message holds a number that is not
  // finite, without writing anything.
  [[nodiscard]] Status CheckWritable() const;
};

// Files each record under its key: the text forms of its values under
// `primaryFields` (absent: "<nil>"), each followed by `separator`, with one
// trailing separator removed. When `isMultiple`, the records go into groups
// named by the text form of their value under `groupBy`. A later record with
// the same key (in the same group) replaces the earlier one, and is counted in
// Replaced. The records are moved into the message unchanged.
[[nodiscard]] ClientJSON ToClientJSON(std::vector<Value> records,
                                      const std::vector<std::string>& primaryFields,
                                      std::string_view separator, bool isMultiple,
                                      std::string_view groupBy, Value meta);

}  // namespace tovalo::pipeline
