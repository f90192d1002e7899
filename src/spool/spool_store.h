#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/durable_file.h"

// The spool on disk: one folder per pipeline, one file per message.
namespace tovalo::spool {

// The folder name of a pipeline's spool: "p_" followed by the name's bytes,
// where a-z, 0-9, '-' and '_' stay as they are and every other byte
// (capitals, '.', '/', '%', '~', control and non-ASCII bytes) becomes "%xx"
// with two lower-case hex digits. So the result holds no separator and no
// "..", and two names that differ only in case never meet, even on a file
// system that ignores case. When the result would pass kMaxFolderNameBytes,
// its first 64 bytes (never inside a "%xx") are kept, followed by '~' and
// the 16 hex digits of the FNV-1a 64 hash of the whole name; '~' never
// appears otherwise, so only two long names with the same hash can share a
// folder. The prefix keeps every pipeline folder apart from "damaged".
[[nodiscard]] std::string EscapePipelineName(std::string_view name);
inline constexpr size_t kMaxFolderNameBytes = 100;

// The folder, beside the pipelines' folders, where damaged files are moved.
inline constexpr std::string_view kDamagedFolderName = "damaged";

// Whose the folders and files the spool writes are, and their modes: those
// of the spool's own folder, so that a run of another user (`once --spool`
// as root) leaves nothing the service's user cannot read or remove. Unknown
// modes and no owner: the system's defaults and the writer's own user.
struct Ownership {
  std::optional<platform::FileOwner> owner;
  std::filesystem::perms folderMode = std::filesystem::perms::unknown;
  std::filesystem::perms fileMode = std::filesystem::perms::unknown;
};

// The messages of one pipeline, oldest first. Each message is a file named by
// a zero-padded sequence number ("00000000000000000042.msg"), so names sort
// in the order the messages were added; the header only lets damage be seen,
// the bytes handed back are exactly the message. A file is written under a
// ".tmp" name, flushed, renamed, and the folder flushed: a crash leaves
// either the whole message or a ".tmp" leftover, which Open removes.
//
// Not thread-safe: the caller serialises every call on one store.
class PipelineStore {
 public:
  // Opens the folder `folder` (creating it, not its parents), removes ".tmp"
  // leftovers and lists the messages. Fails when the folder cannot be made or
  // read.
  [[nodiscard]] static Result<PipelineStore> Open(std::string folder, Ownership ownership = {});

  const std::string& folder() const { return folder_; }
  bool empty() const { return entries_.empty(); }
  uint64_t messages() const { return entries_.size(); }
  // The bytes of every message file, headers included.
  uint64_t bytes() const { return bytes_; }

  // Adds `message` at the end, durable once this returns. When the store
  // would then pass `maxBytes`, its oldest messages are removed first (after
  // the new file is safely written, before it gets its name); returns how
  // many. Fails without any change when the message alone passes `maxBytes`
  // or the file cannot be written (a full disk, a read-only folder).
  [[nodiscard]] Result<uint64_t> Append(std::string_view message, uint64_t maxBytes);
  // Appends as Append does, under the sequence number `reserved` that
  // Reserve gave: the message takes the place in the order it had when it
  // was reserved, before the messages appended since.
  [[nodiscard]] Result<uint64_t> AppendReserved(std::string_view message, uint64_t maxBytes,
                                                uint64_t reserved);
  // A sequence number for a message that may be appended later (when sending
  // it directly fails); messages appended meanwhile come after it. A number
  // never used leaves only a gap.
  [[nodiscard]] uint64_t Reserve() { return nextSequence_++; }

  // The oldest message, or nullopt when the store is empty. A file that is
  // damaged (short, a wrong header, a wrong checksum) is moved to
  // `damagedFolder` (created if missing) and a line for it is added to
  // `damaged`; a file that is gone (removed by hand) is skipped with a line
  // too; the next one is read. Fails when a file cannot be read or moved.
  [[nodiscard]] Result<std::optional<std::string>> ReadOldest(const std::string& damagedFolder,
                                                              std::vector<std::string>& damaged);

  // Removes the oldest message (the one ReadOldest returned).
  [[nodiscard]] Status RemoveOldest();

  // The sequence number of the oldest message (the one ReadOldest returned),
  // for Remove; 0 when the store is empty.
  [[nodiscard]] uint64_t OldestSequence() const {
    return entries_.empty() ? 0 : entries_.front().sequence;
  }
  // Removes the message `sequence` if it is still there (a full store may
  // have dropped it meanwhile).
  [[nodiscard]] Status Remove(uint64_t sequence);

 private:
  struct Entry {
    uint64_t sequence = 0;
    uint64_t size = 0;
  };

  PipelineStore(std::string folder, Ownership ownership)
      : folder_(std::move(folder)), ownership_(std::move(ownership)) {}
  // Gives what the store made to the spool folder's owner, with its mode.
  void Adopt(const std::string& path, bool folder) const;
  Result<uint64_t> Write(std::string_view message, uint64_t maxBytes, uint64_t sequence);
  std::string PathOf(uint64_t sequence, std::string_view suffix) const;

  std::string folder_;
  Ownership ownership_;
  std::deque<Entry> entries_;
  uint64_t bytes_ = 0;
  uint64_t nextSequence_ = 1;
};

// A message file: the header line "tovalo-spool 1 <length> <crc32>\n" (the
// length in decimal, the CRC-32 of the message in 8 lower-case hex digits),
// then the message's bytes, nothing after them.
//
// The checked content of a message file: the message, or why it is damaged.
[[nodiscard]] Result<std::string> DecodeStoredMessage(std::string_view file);
// The content of a message file for `message`.
[[nodiscard]] std::string EncodeStoredMessage(std::string_view message);

}  // namespace tovalo::spool
