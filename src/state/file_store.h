#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "core/error.h"
#include "platform/folder_lock.h"
#include "state/crash_point.h"
#include "state/store.h"

// The embedded state store: one folder, one file per state key.
namespace tovalo::state {

// The file name of a key's state: "s_" followed by the key's bytes, where
// a-z, 0-9, '-' and '_' stay as they are and every other byte becomes "%xx"
// (two lower-case hex digits), then ".state". So the name holds no separator
// and no "..", and two keys that differ only in case never meet, even on a
// file system that ignores case. A result longer than kMaxStateFileNameBytes
// keeps its first 64 bytes (never inside a "%xx"), then '~' and the 16 hex
// digits of the FNV-1a 64 hash of the whole key.
[[nodiscard]] std::string StateFileName(std::string_view key);
inline constexpr size_t kMaxStateFileNameBytes = 100;

// A state file: the header line "tovalo-state 1 <length> <crc32>\n" (the
// length in decimal, the CRC-32 of the record in 8 lower-case hex digits)
// and the record, one JSON object:
//   {"fieldType":"","generation":3,"key":"orders","mode":"window",
//    "runDue":"...","savedAt":"...","watermark":"2026-12-14T05:59:30Z"}
struct StateFile {
  std::string key;
  Saved saved;
  unsigned long long generation = 0;
};
[[nodiscard]] std::string EncodeStateFile(const StateFile& file);
// The record of a state file, or why it is damaged ("empty", "too short",
// "a wrong header", "checksum mismatch", "not a state record").
[[nodiscard]] Result<StateFile> DecodeStateFile(std::string_view bytes);

// FileStore
//
// The folder holds, per key, the current file ("s_orders.state") and the one
// it replaced ("s_orders.state.prev"); a commit writes "….state.tmp" (mode
// 0600) and flushes it, links the current file to the previous name, renames
// the new file over the current one and flushes the folder, so a crash at any
// point leaves the old state or the new, never a mix. Files that fail their
// check are moved to "damaged/" with the time of the move in their name.
//
// The folder belongs to one process: Open locks it ("LOCK", see
// platform::FolderLock) until the store is destroyed; another process that
// opens it fails with "<DIR> is in use by process <pid>".
class FileStore final : public Store {
 public:
  // Opens (creating the folder, not its parents) and locks `folder`, and
  // removes ".tmp" leftovers of an interrupted commit. A commit passes
  // `crashHook` at its crash points (a test build's; none when shipped).
  [[nodiscard]] static Result<std::unique_ptr<FileStore>> Open(const std::string& folder,
                                                               CrashHook crashHook = {});

  std::string Where() const override { return folder_; }

  // A current file that is damaged or missing beside a usable previous copy
  // is moved to "damaged/" and the previous copy takes its place; this call
  // fails with a line that says so ("<path> is damaged (checksum mismatch);
  // moved to <DIR>/damaged/; the previous copy from <savedAt> is used from
  // the next run on"), and the next Load returns the copy: at worst a window
  // is fetched again, never skipped. With no usable copy the damaged file
  // stays where it is and every Load fails, naming the commands that repair
  // it.
  Result<std::optional<Loaded>> Load(std::string_view key) override;
  Result<bool> CompareAndSet(std::string_view key,
                             const std::optional<std::string>& expectedVersion,
                             const Saved& value) override;
  Status Remove(std::string_view key) override;
  Result<std::vector<std::string>> Keys() override;

 private:
  FileStore(std::string folder, platform::FolderLock lock, CrashHook crashHook)
      : folder_(std::move(folder)), lock_(std::move(lock)), crashHook_(std::move(crashHook)) {}

  struct Read;
  Read ReadFile(const std::string& path, std::string_view key) const;
  Result<std::optional<Loaded>> LoadLocked(std::string_view key, bool repair)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  Status MoveToDamaged(const std::string& path, const std::string& fileName)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  std::string PathOf(std::string_view key, std::string_view suffix) const;

  const std::string folder_;
  const platform::FolderLock lock_;
  const CrashHook crashHook_;
  // Every read and write of the folder's files.
  std::mutex mutex_;
};

}  // namespace tovalo::state
