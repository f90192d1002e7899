#include "pipeline/client_json.h"

#include <algorithm>
#include <cstring>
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

// The records of a group held as text, as the writer writes a map of them.
Status WriteTextRecords(core::PieceWriter& out, const std::vector<TextRecord>& records) {
  TOVALO_RETURN_IF_ERROR(out.Append("{"));
  for (size_t i = 0; i < records.size(); ++i) {
    if (i > 0) TOVALO_RETURN_IF_ERROR(out.Append(","));
    TOVALO_RETURN_IF_ERROR(out.AppendJson(Value::TextView(records[i].key())));
    TOVALO_RETURN_IF_ERROR(out.Append(":"));
    TOVALO_RETURN_IF_ERROR(out.Append(records[i].text()));
  }
  return out.Append("}");
}

// The data of a message whose records are held as text: as the writer writes
// the map of its groups, or of its one group's records.
Status WriteTextGroups(core::PieceWriter& out, const std::vector<TextGroup>& groups,
                       bool isMultiple) {
  if (!isMultiple) {
    if (groups.empty()) return out.Append("{}");
    return WriteTextRecords(out, groups.front().records);
  }
  TOVALO_RETURN_IF_ERROR(out.Append("{"));
  for (size_t i = 0; i < groups.size(); ++i) {
    if (i > 0) TOVALO_RETURN_IF_ERROR(out.Append(","));
    TOVALO_RETURN_IF_ERROR(out.AppendJson(Value::TextView(groups[i].name)));
    TOVALO_RETURN_IF_ERROR(out.Append(":"));
    TOVALO_RETURN_IF_ERROR(WriteTextRecords(out, groups[i].records));
  }
  return out.Append("}");
}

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

void MessageBuilder::RecordBlocks::Add(TextRecord record) {
  if (blocks_.empty() || blocks_.back().size() == kBlockRecords) {
    blocks_.emplace_back();
    // The first block grows as it fills, so that a small body's message
    // stays small; the others are whole from the start.
    if (blocks_.size() > 1) blocks_.back().reserve(kBlockRecords);
  }
  blocks_.back().push_back(record);
  ++size_;
}

std::vector<TextRecord> MessageBuilder::RecordBlocks::TakeAll() {
  if (blocks_.size() == 1) return std::move(blocks_.front());
  std::vector<TextRecord> all;
  all.reserve(size_);
  for (std::vector<TextRecord>& block : blocks_) {
    all.insert(all.end(), block.begin(), block.end());
    // Its pages go now even where the allocator keeps the block for later.
    (void)platform::DiscardPages(reinterpret_cast<char*>(block.data()),
                                 block.size() * sizeof(TextRecord));
    std::vector<TextRecord>().swap(block);
  }
  blocks_.clear();
  size_ = 0;
  return all;
}

MessageBuilder::MessageBuilder(const std::vector<std::string>& primaryFields,
                               std::string_view separator, bool isMultiple,
                               std::string_view groupBy, core::Arena& arena,
                               core::DecodeBudget& budget)
    : primaryFields_(primaryFields),
      separator_(separator),
      isMultiple_(isMultiple),
      groupBy_(groupBy),
      arena_(arena),
      budget_(budget),
      missing_(primaryFields.size(), 0) {}

Status MessageBuilder::Add(const Value& record) {
  // The text first: the key goes before it in one block.
  text_.clear();
  BuildKey(text_, record, primaryFields_, separator_, missing_);
  const size_t keySize = text_.size();
  TOVALO_RETURN_IF_ERROR(core::AppendJson(text_, record));
  if (!budget_.Charge(sizeof(TextRecord) + text_.size())) return Fail(budget_.ExceededMessage());
  char* block = static_cast<char*>(arena_.Allocate(text_.size(), 1));
  std::memcpy(block, text_.data(), text_.size());
  const TextRecord filed{block, static_cast<uint32_t>(keySize),
                         static_cast<uint32_t>(text_.size() - keySize)};
  groupName_.clear();
  if (isMultiple_) core::AppendTextForm(groupName_, record.Find(groupBy_));
  auto [it, added] = groupIndex_.try_emplace(groupName_, groups_.size());
  if (added) {
    if (!budget_.ChargeBlock(2 * groupName_.size() + sizeof(groups_[0]))) {
      return Fail(budget_.ExceededMessage());
    }
    groups_.emplace_back(groupName_, RecordBlocks{});
  }
  groups_[it->second].second.Add(filed);
  return {};
}

void MessageBuilder::SortByKey(std::vector<TextRecord>& records) {
  auto byKey = [](const TextRecord& a, const TextRecord& b) { return a.key() < b.key(); };
  if (std::is_sorted(records.begin(), records.end(), byKey)) return;
    // Each key lies in its record's block, and the blocks are spread over the
    // arena: a sort that read them at every comparison would wait on memory
    // most of its time. It sorts the first eight bytes of each key instead,
    // held beside the record's place, and reads a block only where those are
    // equal; of equal keys the one added first stays first.
#pragma pack(push, 4)
  struct Slot {
    uint64_t prefix;
    uint32_t at;
  };
#pragma pack(pop)
  std::vector<Slot> slots(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    const std::string_view key = records[i].key();
    uint64_t prefix = 0;
    for (size_t b = 0; b < 8; ++b) {
      prefix = (prefix << 8) | (b < key.size() ? static_cast<unsigned char>(key[b]) : 0);
    }
    slots[i] = {prefix, static_cast<uint32_t>(i)};
  }
  std::sort(slots.begin(), slots.end(), [&records](const Slot& a, const Slot& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    const std::string_view x = records[a.at].key(), y = records[b.at].key();
    if (x != y) return x < y;
    return a.at < b.at;
  });
  // Each place takes the record its slot names: one cycle of moves at a
  // time, a slot marked done by naming its own place.
  for (size_t start = 0; start < slots.size(); ++start) {
    if (slots[start].at == start) continue;
    const TextRecord first = records[start];
    size_t here = start;
    while (true) {
      const size_t from = slots[here].at;
      slots[here].at = static_cast<uint32_t>(here);
      if (from == start) {
        records[here] = first;
        break;
      }
      records[here] = records[from];
      here = from;
    }
  }
}

ClientJSON MessageBuilder::Finish(Value meta) {
  ClientJSON message;
  message.IsMultiple = isMultiple_;
  message.RecordsAsText = true;
  message.Meta = std::move(meta);
  message.MissingPrimaryFields = std::move(missing_);
  groupIndex_.clear();
  // Groups by name; within each, records by key, of equal keys the one
  // added last coming last (and staying).
  std::sort(groups_.begin(), groups_.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [name, blocks] : groups_) {
    std::vector<TextRecord> records = blocks.TakeAll();
    SortByKey(records);
    size_t kept = 0;
    for (size_t i = 0; i < records.size(); ++i) {
      if (i + 1 < records.size() && records[i + 1].key() == records[i].key()) continue;
      records[kept++] = records[i];
    }
    message.Replaced += records.size() - kept;
    message.Records += kept;
    records.resize(kept);
    message.TextGroups.push_back({std::move(name), std::move(records)});
  }
  groups_.clear();
  // A message without groups has one of no name, even without records.
  if (!isMultiple_ && message.TextGroups.empty()) message.TextGroups.emplace_back();
  return message;
}

ClientJSON::ClientJSON(const ClientJSON& other)
    : IsMultiple(other.IsMultiple),
      Meta(other.Meta),
      Data(other.Data),
      RecordsAsText(other.RecordsAsText),
      TextGroups(other.TextGroups),
      Records(other.Records),
      Replaced(other.Replaced),
      MissingPrimaryFields(other.MissingPrimaryFields) {
  if (!RecordsAsText) return;
  auto arena = std::make_shared<core::Arena>();
  for (TextGroup& group : TextGroups) {
    for (TextRecord& record : group.records) {
      const size_t size = size_t{record.keySize} + record.textSize;
      char* block = static_cast<char*>(arena->Allocate(size, 1));
      std::memcpy(block, record.data, size);
      record.data = block;
    }
  }
  Storage = std::move(arena);
}

ClientJSON& ClientJSON::operator=(const ClientJSON& other) {
  // The copy is complete before anything here changes, so a copy that throws leaves this message
  // as it was; the move assignment then releases values and arena in the needed order.
  if (this != &other) *this = ClientJSON(other);
  return *this;
}

ClientJSON& ClientJSON::operator=(ClientJSON&& other) noexcept {
  if (this != &other) {
    IsMultiple = other.IsMultiple;
    RecordsAsText = other.RecordsAsText;
    TextGroups = std::move(other.TextGroups);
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
  if (RecordsAsText) {
    TOVALO_RETURN_IF_ERROR(WriteTextGroups(out, TextGroups, IsMultiple));
  } else {
    TOVALO_RETURN_IF_ERROR(out.AppendJson(Data));
  }
  TOVALO_RETURN_IF_ERROR(out.Append(kClosing));
  TOVALO_RETURN_IF_ERROR(out.Finish());
  return out.size();
}

Status ClientJSON::CheckWritable() const {
  TOVALO_RETURN_IF_ERROR(core::CheckJsonWritable(Meta));
  // Records held as text were written when they were filed.
  if (RecordsAsText) return {};
  return core::CheckJsonWritable(Data);
}

}  // namespace tovalo::pipeline
