#include "spool/spool_store.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <system_error>
#include <utility>

#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "core/checksum.h"
#include "core/file_name.h"
#include "core/text.h"
#include "platform/durable_file.h"

namespace tovalo::spool {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHeaderMagic = "tovalo-spool 1 ";
constexpr std::string_view kMessageSuffix = ".msg";
constexpr std::string_view kTemporarySuffix = ".tmp";
// A damaged file set aside in its own folder, when the damaged folder cannot
// take it.
constexpr std::string_view kDamagedSuffix = ".damaged";
// "tovalo-spool 1 " + length (up to 20 digits) + ' ' + 8 hex digits + '\n'.
constexpr size_t kMaxHeaderBytes = 15 + 20 + 1 + 8 + 1;

std::string ErrorText(const std::error_code& error) { return error.message(); }

// The sequence number of a file named "<digits><suffix>", or nullopt.
std::optional<uint64_t> SequenceOf(const std::string& fileName, std::string_view suffix) {
  if (!fileName.ends_with(suffix)) return std::nullopt;
  const std::string_view digits =
      std::string_view(fileName).substr(0, fileName.size() - suffix.size());
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  uint64_t sequence = 0;
  if (!core::ParseWhole(digits, 10, sequence)) return std::nullopt;
  return sequence;
}

// A link is never followed: a message file is the spool's own, and what a
// link points at is not.
Result<std::string> ReadWholeFile(const std::string& path) {
  Result<std::string> content = platform::ReadFileNoFollow(path);
  if (!content) return Fail(absl::StrFormat("cannot read %s: %s", path, content.error().message()));
  return content;
}

}  // namespace

std::string EscapePipelineName(std::string_view name) {
  return core::EscapeFileName("p_", name, kMaxFolderNameBytes);
}

std::string EncodeStoredMessage(std::string_view message) {
  return absl::StrFormat("%s%d %08x\n%s", kHeaderMagic, message.size(), core::Crc32(message),
                         message);
}

Result<std::string> DecodeStoredMessage(std::string_view file) {
  const size_t end = file.substr(0, kMaxHeaderBytes).find('\n');
  if (end == std::string_view::npos || !file.starts_with(kHeaderMagic)) {
    return Fail("no spool header");
  }
  const std::string_view fields = file.substr(kHeaderMagic.size(), end - kHeaderMagic.size());
  const size_t blank = fields.find(' ');
  uint64_t length = 0;
  uint32_t crc = 0;
  if (blank == std::string_view::npos || !core::ParseWhole(fields.substr(0, blank), 10, length) ||
      fields.size() - blank - 1 != 8 || !core::ParseWhole(fields.substr(blank + 1), 16, crc)) {
    return Fail("a malformed spool header");
  }
  const std::string_view message = file.substr(end + 1);
  if (message.size() != length) {
    return Fail(absl::StrFormat("%d bytes where the header says %d", message.size(), length));
  }
  if (core::Crc32(message) != crc) return Fail("a checksum that does not match");
  return std::string(message);
}

void PipelineStore::Adopt(const std::string& path, bool folder) const {
  std::error_code error;
  const fs::perms mode = folder ? ownership_.folderMode : ownership_.fileMode;
  if (mode != fs::perms::unknown) fs::permissions(path, mode, error);
  if (ownership_.owner) (void)platform::GiveTo(path, *ownership_.owner);
}

Result<PipelineStore> PipelineStore::Open(std::string folder, Ownership ownership) {
  std::error_code error;
  const bool made = fs::create_directory(folder, error);
  if (error)
    return Fail(absl::StrFormat("cannot make the folder %s: %s", folder, ErrorText(error)));
  // A link in place of the folder would have messages written, read and
  // removed wherever it points.
  if (!platform::IsRealFolder(folder)) {
    return Fail(
        absl::StrFormat("cannot use the folder %s: it is a symbolic link, not a folder", folder));
  }
  PipelineStore store(std::move(folder), std::move(ownership));
  if (made) store.Adopt(store.folder_, true);
  std::vector<std::string> names;
  for (fs::directory_iterator it(store.folder_, error), end; !error && it != end;
       it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  if (error) {
    return Fail(absl::StrFormat("cannot read the folder %s: %s", store.folder_, ErrorText(error)));
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = store.folder_ + "/" + name;
    // A leftover of a write that a crash cut short: its message was never
    // reported as kept.
    if (SequenceOf(name, kTemporarySuffix)) {
      fs::remove(path, error);
      continue;
    }
    const std::optional<uint64_t> sequence = SequenceOf(name, kMessageSuffix);
    if (!sequence) continue;
    if (!fs::is_regular_file(fs::symlink_status(path, error))) continue;
    const uint64_t size = fs::file_size(path, error);
    if (error) continue;
    store.entries_.push_back({*sequence, size});
    store.bytes_ += size;
  }
  std::sort(store.entries_.begin(), store.entries_.end(),
            [](const Entry& a, const Entry& b) { return a.sequence < b.sequence; });
  if (!store.entries_.empty()) store.nextSequence_ = store.entries_.back().sequence + 1;
  return store;
}

std::string PipelineStore::PathOf(uint64_t sequence, std::string_view suffix) const {
  return absl::StrFormat("%s/%020d%s", folder_, sequence, suffix);
}

Result<uint64_t> PipelineStore::Append(std::string_view message, uint64_t maxBytes) {
  TOVALO_ASSIGN_OR_RETURN(const uint64_t dropped, Write(message, maxBytes, nextSequence_));
  nextSequence_ += 1;
  return dropped;
}

Result<uint64_t> PipelineStore::AppendReserved(std::string_view message, uint64_t maxBytes,
                                               uint64_t reserved) {
  return Write(message, maxBytes, reserved);
}

Result<uint64_t> PipelineStore::Write(std::string_view message, uint64_t maxBytes,
                                      uint64_t sequence) {
  const std::string content = EncodeStoredMessage(message);
  if (content.size() > maxBytes) {
    return Fail(absl::StrFormat("a message of %d bytes does not fit in the spool's %d bytes",
                                message.size(), maxBytes));
  }
  const std::string temporary = PathOf(sequence, kTemporarySuffix);
  const std::string final = PathOf(sequence, kMessageSuffix);
  if (Status written = platform::WriteNewFileSynced(temporary, content); !written) {
    return Fail(absl::StrFormat("cannot write %s: %s", temporary, written.error().message()));
  }
  // Room is made only once the new message is safe, so a failing disk never
  // costs the older messages.
  uint64_t dropped = 0;
  while (!entries_.empty() && bytes_ + content.size() > maxBytes) {
    if (Status removed = RemoveOldest(); !removed) break;
    ++dropped;
  }
  std::error_code error;
  fs::rename(temporary, final, error);
  if (error) {
    fs::remove(temporary, error);
    return Fail(absl::StrFormat("cannot name %s: %s", final, ErrorText(error)));
  }
  Adopt(final, false);
  if (Status synced = platform::SyncFolder(folder_); !synced) {
    // The name may not survive a power cut; the message is not reported as
    // kept, so it goes.
    fs::remove(final, error);
    return Fail(
        absl::StrFormat("cannot flush the folder %s: %s", folder_, synced.error().message()));
  }
  // In order of sequence: a reserved number goes before those appended since.
  auto at = std::upper_bound(entries_.begin(), entries_.end(), sequence,
                             [](uint64_t s, const Entry& e) { return s < e.sequence; });
  entries_.insert(at, Entry{sequence, content.size()});
  bytes_ += content.size();
  return dropped;
}

Result<std::optional<std::string>> PipelineStore::ReadOldest(const std::string& damagedFolder,
                                                             std::vector<std::string>& damaged) {
  while (!entries_.empty()) {
    const Entry oldest = entries_.front();
    const std::string path = PathOf(oldest.sequence, kMessageSuffix);
    std::error_code error;
    if (!fs::exists(fs::symlink_status(path, error))) {
      // Removed by hand: nothing left to deliver of it, and it must not
      // block the messages behind it.
      damaged.push_back(absl::StrFormat("%s: the file is gone; skipped", path));
      entries_.pop_front();
      bytes_ -= oldest.size;
      continue;
    }
    TOVALO_ASSIGN_OR_RETURN(const std::string content, ReadWholeFile(path));
    Result<std::string> message = DecodeStoredMessage(content);
    if (message) return std::optional<std::string>(std::move(*message));

    if (fs::create_directory(damagedFolder, error)) Adopt(damagedFolder, true);
    // The folder's own name and the time keep files of every pipeline and
    // every start apart.
    const std::string aside =
        absl::StrFormat("%s/%s-%020d-%d%s", damagedFolder, fs::path(folder_).filename().string(),
                        oldest.sequence, absl::ToUnixNanos(absl::Now()), kMessageSuffix);
    std::string cause;
    if (!platform::IsRealFolder(damagedFolder)) {
      cause = "it is a symbolic link or no folder";
    } else if (fs::rename(path, aside, error); error) {
      cause = ErrorText(error);
    }
    if (!cause.empty()) {
      // Set aside where it lies, under a name that is no message's, so that
      // the messages behind it still go.
      const std::string inPlace = PathOf(oldest.sequence, kDamagedSuffix);
      fs::rename(path, inPlace, error);
      if (error) {
        return Fail(
            absl::StrFormat("cannot move the damaged file %s aside: %s", path, ErrorText(error)));
      }
      damaged.push_back(absl::StrFormat("damaged file %s (%s) moved to %s: %s cannot be used: %s",
                                        path, message.error().message(), inPlace, damagedFolder,
                                        cause));
    } else {
      (void)platform::SyncFolder(damagedFolder);
      damaged.push_back(absl::StrFormat("damaged file %s (%s) moved to %s", path,
                                        message.error().message(), aside));
    }
    entries_.pop_front();
    bytes_ -= oldest.size;
  }
  return std::optional<std::string>();
}

Status PipelineStore::Remove(uint64_t sequence) {
  if (entries_.empty() || entries_.front().sequence != sequence) {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [sequence](const Entry& e) { return e.sequence == sequence; });
    if (it == entries_.end()) return {};
    std::error_code error;
    fs::remove(PathOf(sequence, kMessageSuffix), error);
    if (error)
      return Fail(absl::StrFormat("cannot remove a delivered message: %s", ErrorText(error)));
    bytes_ -= it->size;
    entries_.erase(it);
    return {};
  }
  return RemoveOldest();
}

Status PipelineStore::RemoveOldest() {
  if (entries_.empty()) return {};
  const Entry oldest = entries_.front();
  std::error_code error;
  fs::remove(PathOf(oldest.sequence, kMessageSuffix), error);
  if (error)
    return Fail(absl::StrFormat("cannot remove a delivered message: %s", ErrorText(error)));
  // The removal is not flushed: a removal lost in a crash only delivers a
  // message twice, which at-least-once allows.
  entries_.pop_front();
  bytes_ -= oldest.size;
  return {};
}

}  // namespace tovalo::spool
