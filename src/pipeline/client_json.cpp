#include "pipeline/client_json.h"

#include <span>
#include <unordered_map>
#include <utility>

#include "core/json_writer.h"
#include "core/text_form.h"
#include "platform/memory.h"

namespace tovalo::pipeline {
namespace {

// Also counts, per primary field, the records that lack it.
void BuildKey(std::string& key, const Value& record, const std::vector<std::string>& primaryFields,
              std::string_view separator, std::vector<size_t>& missing) {
  key.clear();
  for (size_t i = 0; i < primaryFields.size(); ++i) {
    const Value* value = record.Find(primaryFields[i]);
    if (value == nullptr) ++missing[i];
    core::AppendTextForm(key, value);
    key += separator;
  }
  if (!separator.empty() && key.ends_with(separator)) key.resize(key.size() - separator.size());
}

// Gives the pages of `items` back to the system as a pass moves the items
// out front to back, once told how many it moved: a decoded body's records
// and their keyed entries are hundreds of megabytes, and the map they move
// into would otherwise sit beside them whole. Moved-from values are null, and
// so are the zero pages that come back; nothing reads them but their
// destructors. Nothing for small lists.
template <typename T>
Value::MovedHook DiscardMovedOut(std::span<T> items) {
  constexpr size_t kDiscardFrom = size_t{8} << 20;
  if (items.size_bytes() < kDiscardFrom) return {};
  // `discarded` ends at a page boundary once anything went: each call starts
  // where the last one ended.
  return
      [data = reinterpret_cast<char*>(items.data()), discarded = size_t{0}](size_t moved) mutable {
        const size_t offset = moved * sizeof(T);
        if (offset <= discarded) return;
        discarded += platform::DiscardPages(data + discarded, offset - discarded);
      };
}

// The text around the message's two values, in writing order.
std::string_view Opening(bool isMultiple) {
  return isMultiple ? "{\"isMultiple\":true,\"meta\":" : "{\"isMultiple\":false,\"meta\":";
}
constexpr std::string_view kBetween = ",\"data\":";
constexpr std::string_view kClosing = "}";

}  // namespace

ClientJSON ToClientJSON(std::vector<Value> records, const std::vector<std::string>& primaryFields,
                        std::string_view separator, bool isMultiple, std::string_view groupBy,
                        Value meta) {
  ClientJSON message;
  message.IsMultiple = isMultiple;
  message.Meta = std::move(meta);
  message.MissingPrimaryFields.assign(primaryFields.size(), 0);
  std::string key;
  if (!isMultiple) {
    // Entries are sorted once at the end; of equal keys the later record wins.
    std::vector<Value::Entry> data;
    data.reserve(records.size());
    const Value::MovedHook recordsMoved = DiscardMovedOut(std::span<Value>(records));
    for (size_t i = 0; i < records.size(); ++i) {
      BuildKey(key, records[i], primaryFields, separator, message.MissingPrimaryFields);
      data.emplace_back(key, std::move(records[i]));
      if (recordsMoved && (i + 1) % Value::kMovedEvery == 0) recordsMoved(i + 1);
    }
    const size_t given = records.size();
    std::vector<Value>().swap(records);  // only moved-from values are left
    message.Data = Value::MoveMap(data, DiscardMovedOut(std::span<Value::Entry>(data)));
    message.Records = message.Data.entries().size();
    message.Replaced = given - message.Records;
    return message;
  }
  std::unordered_map<std::string, size_t> groupIndex;
  std::vector<std::pair<std::string, std::vector<Value::Entry>>> groups;
  std::string groupName;
  const Value::MovedHook recordsMoved = DiscardMovedOut(std::span<Value>(records));
  for (size_t i = 0; i < records.size(); ++i) {
    Value& record = records[i];
    groupName.clear();
    core::AppendTextForm(groupName, record.Find(groupBy));
    auto [it, added] = groupIndex.try_emplace(groupName, groups.size());
    if (added) groups.emplace_back(groupName, std::vector<Value::Entry>{});
    BuildKey(key, record, primaryFields, separator, message.MissingPrimaryFields);
    groups[it->second].second.emplace_back(key, std::move(record));
    if (recordsMoved && (i + 1) % Value::kMovedEvery == 0) recordsMoved(i + 1);
  }
  std::vector<Value>().swap(records);
  std::vector<Value::Entry> data;
  data.reserve(groups.size());
  for (auto& [name, members] : groups) {
    const size_t given = members.size();
    data.emplace_back(name,
                      Value::MoveMap(members, DiscardMovedOut(std::span<Value::Entry>(members))));
    const size_t kept = data.back().value().entries().size();
    message.Records += kept;
    message.Replaced += given - kept;
  }
  message.Data = Value::MoveMap(data);
  return message;
}

ClientJSON& ClientJSON::operator=(const ClientJSON& other) {
  if (this != &other) *this = ClientJSON(other);
  return *this;
}

ClientJSON& ClientJSON::operator=(ClientJSON&& other) noexcept {
  if (this != &other) {
    IsMultiple = other.IsMultiple;
    Meta = std::move(other.Meta);
    Data = std::move(other.Data);
    Storage = std::move(other.Storage);  // the old values are gone by now
    Records = other.Records;
    Replaced = other.Replaced;
    MissingPrimaryFields = std::move(other.MissingPrimaryFields);
  }
  return *this;
}

Result<std::string> ClientJSON::ToJson() const {
  std::string out;
  TOVALO_RETURN_IF_ERROR(WriteJson([&out](std::string_view piece) -> Status {
    out += piece;
    return {};
  }));
  return out;
}

Result<size_t> ClientJSON::WriteJson(const core::TextSink& sink) const {
  core::PieceWriter out(sink);
  TOVALO_RETURN_IF_ERROR(out.Append(Opening(IsMultiple)));
  TOVALO_RETURN_IF_ERROR(out.AppendJson(Meta));
  TOVALO_RETURN_IF_ERROR(out.Append(kBetween));
  TOVALO_RETURN_IF_ERROR(out.AppendJson(Data));
  TOVALO_RETURN_IF_ERROR(out.Append(kClosing));
  TOVALO_RETURN_IF_ERROR(out.Finish());
  return out.size();
}

Status ClientJSON::CheckWritable() const {
  TOVALO_RETURN_IF_ERROR(core::CheckJsonWritable(Meta));
  return core::CheckJsonWritable(Data);
}

}  // namespace tovalo::pipeline
