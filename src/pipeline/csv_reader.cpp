#include "pipeline/csv_reader.h"

#include <algorithm>
#include <deque>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/str_format.h"

namespace tovalo::pipeline {
namespace {

// A strict CSV reader: "," separates fields, a record ends at a line feed (a
// carriage return right before it, or at the very end, is dropped), empty
// lines are skipped, and a field may be quoted with doubled quotes inside.
// A quote anywhere else is a fault, reported with its line and column.
class CsvReader {
 public:
  explicit CsvReader(std::string_view data) : data_(data) {}

  // Reads the next record into `fields`, which point into the body or into
  // the reader's own buffers until the next call. False at the end.
  Result<bool> Next(std::vector<std::string_view>& fields) {
    fields.clear();
    decodedUsed_ = 0;
    SkipEmptyLines();
    if (pos_ >= data_.size()) return false;
    recordLine_ = line_;
    while (true) {
      Result<bool> more =
          pos_ < data_.size() && data_[pos_] == '"' ? ReadQuoted(fields) : ReadUnquoted(fields);
      if (!more) return Fail(more.error());
      if (!*more) return true;
    }
  }

  // The line on which the last record started (from 1).
  int recordLine() const { return recordLine_; }

  // Where the next record starts: nothing before it is read again, since
  // lines are counted as the reader goes.
  size_t position() const { return pos_; }

 private:
  void NewLine() {
    ++line_;
    lineStart_ = pos_;
  }

  bool CrAtLineEnd(size_t at) const {
    return data_[at] == '\r' && (at + 1 == data_.size() || data_[at + 1] == '\n');
  }

  void SkipEmptyLines() {
    while (pos_ < data_.size()) {
      if (data_[pos_] == '\n') {
        ++pos_;
        NewLine();
      } else if (CrAtLineEnd(pos_)) {
        ++pos_;
      } else {
        return;
      }
    }
  }

  std::unexpected<Error> QuoteFault(size_t at, bool bare) const {
    const char* what =
        bare ? "bare \" in non-quoted-field" : "extraneous or missing \" in quoted-field";
    const size_t column = at - lineStart_ + 1;
    if (recordLine_ != line_) {
      return Fail(absl::StrFormat("record on line %d; parse error on line %d, column %d: %s",
                                  recordLine_, line_, column, what));
    }
    return Fail(absl::StrFormat("parse error on line %d, column %d: %s", line_, column, what));
  }

  // Reads an unquoted field; true when another field of the record follows.
  Result<bool> ReadUnquoted(std::vector<std::string_view>& fields) {
    const size_t start = pos_;
    const size_t n = data_.size();
    while (pos_ < n) {
      const char c = data_[pos_];
      if (c == ',' || c == '\n') break;
      if (c == '"') return QuoteFault(pos_, true);
      ++pos_;
    }
    size_t end = pos_;
    if (pos_ < n && data_[pos_] == ',') {
      fields.push_back(data_.substr(start, end - start));
      ++pos_;
      return true;
    }
    if (end > start && data_[end - 1] == '\r') --end;
    fields.push_back(data_.substr(start, end - start));
    if (pos_ < n) {
      ++pos_;  // the line feed
      NewLine();
    }
    return false;
  }

  // Reads a quoted field at its opening quote; true when another field of the
  // record follows.
  Result<bool> ReadQuoted(std::vector<std::string_view>& fields) {
    const size_t n = data_.size();
    ++pos_;
    size_t segment = pos_;
    std::string* decoded = nullptr;  // used once the text differs from the body
    auto appendSegment = [&](size_t end) {
      if (decoded == nullptr) decoded = Acquire();
      decoded->append(data_.data() + segment, end - segment);
    };
    while (true) {
      if (pos_ >= n) return QuoteFault(pos_, false);
      const char c = data_[pos_];
      if (c == '"') {
        if (pos_ + 1 < n && data_[pos_ + 1] == '"') {
          appendSegment(pos_ + 1);  // keeps one quote
          pos_ += 2;
          segment = pos_;
          continue;
        }
        if (decoded != nullptr) {
          appendSegment(pos_);
          fields.emplace_back(*decoded);
        } else {
          fields.push_back(data_.substr(segment, pos_ - segment));
        }
        ++pos_;
        if (pos_ >= n) return false;
        if (data_[pos_] == ',') {
          ++pos_;
          return true;
        }
        if (CrAtLineEnd(pos_)) ++pos_;
        if (pos_ >= n) return false;
        if (data_[pos_] == '\n') {
          ++pos_;
          NewLine();
          return false;
        }
        return QuoteFault(pos_, false);
      }
      if (c == '\n') {
        ++pos_;
        NewLine();
        continue;
      }
      if (c == '\r' && pos_ + 1 < n && data_[pos_ + 1] == '\n') {
        appendSegment(pos_);  // drops the carriage return
        ++pos_;
        segment = pos_;
        continue;
      }
      ++pos_;
    }
  }

  // A cleared buffer for one decoded field of the current record. A deque
  // keeps earlier buffers in place while it grows.
  std::string* Acquire() {
    if (decodedUsed_ == decoded_.size()) decoded_.emplace_back();
    std::string* buffer = &decoded_[decodedUsed_++];
    buffer->clear();
    return buffer;
  }

  std::string_view data_;
  size_t pos_ = 0;
  int line_ = 1;
  size_t lineStart_ = 0;
  int recordLine_ = 1;
  std::deque<std::string> decoded_;
  size_t decodedUsed_ = 0;
};

}  // namespace

Result<std::vector<Value>> ReadCsvRecords(std::string_view data, core::DecodeBudget& budget,
                                          bool firstOnly, core::Arena* arena) {
  CsvReader reader(data);
  std::vector<std::string_view> fields;
  Result<bool> got = reader.Next(fields);
  if (!got) return Fail(got.error());
  if (!*got) return Fail("empty csv");
  const std::vector<std::string> names(fields.begin(), fields.end());

  // Every row is entered in key order: the columns sorted by name once, and
  // where a name repeats only its last column kept (the later value wins).
  std::vector<size_t> order(names.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return names[a] < names[b]; });
  std::vector<size_t> columns;
  std::vector<Value> keys;  // one per kept column, shared by every row
  for (size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && names[order[i + 1]] == names[order[i]]) continue;
    columns.push_back(order[i]);
    // In an arena every row refers to the one copy of its keys.
    keys.push_back(arena != nullptr ? Value::Text(names[order[i]], *arena)
                                    : Value::SharedText(names[order[i]]));
  }

  std::vector<Value> records;
  std::vector<Value::Entry> entries;
  entries.reserve(columns.size());
  std::vector<Value> values;
  values.reserve(columns.size());
  size_t rows = 0;
  while (true) {
    budget.Passed(reader.position());  // the fields of the last row are copied by now
    got = reader.Next(fields);
    if (!got) return Fail(got.error());
    if (!*got) break;
    if (fields.size() != names.size()) {
      return Fail(
          absl::StrFormat("record on line %d: wrong number of fields", reader.recordLine()));
    }
    ++rows;
    // A tree asks for the first row only; the others are still read, so
    // that a fault anywhere fails the body as it fails the list.
    if (firstOnly && rows > 1) continue;
    if (records.size() == records.capacity() &&
        !budget.Charge(sizeof(Value) * std::max<size_t>(records.size(), 8))) {
      return Fail(budget.ExceededMessage());
    }
    if (!budget.ChargeBlock(columns.size() * sizeof(Value::Entry))) {
      return Fail(budget.ExceededMessage());
    }
    if (arena != nullptr && !records.empty()) {
      // Every row has the first row's keys: it shares its key table.
      values.clear();
      for (size_t column : columns) {
        std::string_view field = fields[column];
        if (field.size() > 14 && !budget.ChargeBlock(field.size())) {
          return Fail(budget.ExceededMessage());
        }
        values.push_back(Value::Text(field, *arena));
      }
      records.push_back(Value::MoveMapWithKeysOf(records.front(), values, *arena));
      continue;
    }
    entries.clear();
    for (size_t i = 0; i < columns.size(); ++i) {
      std::string_view field = fields[columns[i]];
      if (field.size() > 14 && !budget.ChargeBlock(field.size())) {
        return Fail(budget.ExceededMessage());
      }
      if (arena != nullptr) {
        entries.emplace_back(Value::TextView(keys[i].asText()), Value::Text(field, *arena));
      } else {
        entries.emplace_back(keys[i], Value::Text(field));
      }
    }
    records.push_back(arena != nullptr ? Value::MoveMap(entries, *arena) : Value::MoveMap(entries));
    if (arena != nullptr && !budget.Charge(arena->TakeShapeBytes())) {
      return Fail(budget.ExceededMessage());
    }
  }
  if (records.empty()) return Fail("empty csv");
  return records;
}

Result<std::vector<Value>> parseCSV(std::string_view data) {
  core::DecodeBudget budget = core::DecodeBudget::Unlimited();
  return ReadCsvRecords(data, budget, false);
}

}  // namespace tovalo::pipeline
