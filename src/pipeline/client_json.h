#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/arena.h"
#include "core/decode_budget.h"
#include "core/error.h"
#include "core/text_sink.h"
#include "core/value.h"

namespace tovalo::pipeline {

// A record of the message held as its JSON text (see MessageBuilder), filed
// under its key: both are one block of the message's arena, the key first.
struct TextRecord {
  const char* data;
  uint32_t keySize;
  uint32_t textSize;
  std::string_view key() const { return {data, keySize}; }
  std::string_view text() const { return {data + keySize, textSize}; }
};

// The records of one group held as text, in ascending byte order of their
// keys, each key once.
struct TextGroup {
  std::string name;
  std::vector<TextRecord> records;
};

// The message sent to the queue server.
struct ClientJSON {
  // The arena that holds the records' blocks when a run decoded them into
  // one (see Value): it lives as long as the message. Declared first so that
  // it goes after the values; assignment lets the old values go before the
  // old arena.
  std::shared_ptr<const core::Arena> Storage;
  bool IsMultiple = false;
  Value Meta = Value::EmptyMap();
  // The records as decoded values, filed by key (and by group)...
  Value Data = Value::EmptyMap();
  // ... or, when RecordsAsText, as their JSON texts in the groups (in
  // ascending byte order of their names; one group of no name without
  // groups), Data then being empty: see MessageBuilder. Nothing reads such
  // records but the writer.
  bool RecordsAsText = false;
  std::vector<TextGroup> TextGroups;
  // Not part of the text: the records filed, and the records dropped
  // because a later record had the same key (in the same group).
  size_t Records = 0;
  size_t Replaced = 0;
  // Per primary field, in order: the records that lacked it (their keys hold
  // "<nil>" in its place). A field named wrong shows here as every record.
  std::vector<size_t> MissingPrimaryFields;

  ClientJSON() = default;
  // A copy holds its own records and needs no arena of the original's:
  // values are copied as ordinary values, records held as text into an
  // arena of the copy's (its Storage).
  ClientJSON(const ClientJSON& other);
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

// Builds the message of a body whose records are read one at a time: each
// record is filed under its key as ToClientJSON files it, with the same
// counts and the same text in the end, but kept only as its JSON text,
// written into `arena` (which the message then needs: Finish does not keep
// it). A record as text costs about its size in the body, where its decoded
// values cost two or three times that, and the map that would file them as
// much again: a large body's message is held in a fraction of the memory.
class MessageBuilder {
 public:
  // `budget` counts the texts and what files them; `arena` must outlive the
  // message.
  MessageBuilder(const std::vector<std::string>& primaryFields, std::string_view separator,
                 bool isMultiple, std::string_view groupBy, core::Arena& arena,
                 core::DecodeBudget& budget);
  MessageBuilder(const MessageBuilder&) = delete;
  MessageBuilder& operator=(const MessageBuilder&) = delete;

  // Files one record: a map, or null for an absent record. Fails with the
  // writer's error for a number that is not finite, or with the budget's
  // once the texts pass it.
  [[nodiscard]] Status Add(const Value& record);

  // The message of the records added, with `meta`: of records with the same
  // key (in the same group), the one added last. The builder is spent after.
  [[nodiscard]] ClientJSON Finish(Value meta);

 private:
  // Records gathered in blocks of a fixed size, so that a list of millions
  // never holds an old and a new copy of itself while it grows.
  class RecordBlocks {
   public:
    void Add(TextRecord record);
    size_t size() const { return size_; }
    // Every record, in the order added, in one list; each block goes back
    // to the system as soon as it is copied out.
    std::vector<TextRecord> TakeAll();

   private:
    static constexpr size_t kBlockRecords = size_t{1} << 17;
    std::vector<std::vector<TextRecord>> blocks_;
    size_t size_ = 0;
  };

  // Sorts `records` by key; records of equal keys keep the order they
  // were added in.
  static void SortByKey(std::vector<TextRecord>& records);

  const std::vector<std::string>& primaryFields_;
  std::string_view separator_;
  bool isMultiple_;
  std::string_view groupBy_;
  core::Arena& arena_;
  core::DecodeBudget& budget_;
  std::vector<size_t> missing_;
  // One per group, in the order the groups came; without groups, one.
  std::unordered_map<std::string, size_t> groupIndex_;
  std::vector<std::pair<std::string, RecordBlocks>> groups_;
  std::string key_;
  std::string groupName_;
  std::string text_;
};

}  // namespace tovalo::pipeline
