/*
 * Keeps the state of each key in a small checksummed file that is replaced by rename, with the
 * generation before it kept beside it as a fallback. Load and CompareAndSet share LoadLocked,
 * which reads through ReadFile and DecodeStateFile; only Load lets it repair. The generation
 * number in the record doubles as the version that Load hands out and CompareAndSet compares.
 * Load, CompareAndSet, Remove and Keys hold one mutex, and the folder lock taken in Open keeps
 * other processes out, so nothing can slip between a compare and its write.
 */
#include "state/file_store.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "core/checksum.h"
#include "core/file_name.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/text.h"
#include "core/value.h"
#include "platform/durable_file.h"

namespace tovalo::state {
namespace {

namespace fs = std::filesystem;

// The trailing space belongs to the magic, so the length starts right after it. Changing the
// number here makes every file already on disk fail as "a wrong header".
constexpr std::string_view kHeaderMagic = "tovalo-state 1 ";
constexpr std::string_view kStateSuffix = ".state";
// Does not end in ".state", which is how Keys passes previous copies by.
constexpr std::string_view kPreviousSuffix = ".state.prev";
// Ends both ".state.tmp" and ".state.prev.tmp", so the one test in Open sweeps up both.
constexpr std::string_view kTemporarySuffix = ".tmp";
// Neither this name nor the lock file's starts with "s_", so the sweep in Open and the listing in
// Keys leave them alone.
constexpr std::string_view kDamagedFolder = "damaged";
constexpr std::string_view kLockFile = "LOCK";
// A state record is a few hundred bytes; anything far larger is not one.
constexpr uintmax_t kMaxStateFileBytes = 1 << 20;

// A member that is absent and one that is not a text both read as empty, so a record without
// "runDue" still decodes.
std::string TextOf(const Value& record, std::string_view key) {
  const Value* v = record.Find(key);
  return v != nullptr && v->isText() ? std::string(v->asText()) : std::string();
}

std::string NowText() {
  return absl::FormatTime("%Y-%m-%dT%H:%M:%E3SZ", absl::Now(), absl::UTCTimeZone());
}

}  // namespace

// The suffix's 6 bytes come off the limit first: 100 - 6 = 94 bytes are left for the escaped part.
std::string StateFileName(std::string_view key) {
  return core::EscapeFileName("s_", key, kMaxStateFileNameBytes - kStateSuffix.size()) +
         std::string(kStateSuffix);
}

// The length and the checksum both cover the record with its final newline: a record of "{}\n"
// would be announced as 3 bytes. DecodeStateFile counts the same way, so the two must change
// together.
std::string EncodeStateFile(const StateFile& file) {
  const Value record = Value::Map({
      {"fieldType", Value::Text(file.saved.fieldType)},
      {"generation", Value::Number(static_cast<double>(file.generation))},
      {"key", Value::Text(file.key)},
      {"mode", Value::Text(file.saved.mode)},
      {"runDue", Value::Text(file.saved.runDue)},
      {"savedAt", Value::Text(file.saved.savedAt)},
      {"watermark", Value::Text(file.saved.watermark)},
  });
  // Texts and a whole number below 2^53 always write.
  const std::string json = core::ToJson(record).value_or("{}") + "\n";
  return absl::StrFormat("%s%d %08x\n%s", kHeaderMagic, json.size(), core::Crc32(json), json);
}

// Checks run from the outside in, so the reason names the first layer that broke: header, length,
// checksum, then the record itself. A file cut short is therefore reported as "too short" and not
// as a checksum mismatch.
Result<StateFile> DecodeStateFile(std::string_view bytes) {
  if (bytes.empty()) return Fail("empty");
  const size_t newline = bytes.find('\n');
  if (newline == std::string_view::npos) return Fail("too short");
  std::string_view header = bytes.substr(0, newline);
  if (!header.starts_with(kHeaderMagic)) return Fail("a wrong header");
  header.remove_prefix(kHeaderMagic.size());
  const size_t space = header.find(' ');
  uint64_t length = 0;
  uint32_t crc = 0;
  // After the magic, "210 0123abcd" has its space at 3, and 12 - 3 - 1 = 8 is the required count
  // of checksum digits.
  if (space == std::string_view::npos || !core::ParseWhole(header.substr(0, space), 10, length) ||
      header.size() - space - 1 != 8 || !core::ParseWhole(header.substr(space + 1), 16, crc)) {
    return Fail("a wrong header");
  }
  const std::string_view json = bytes.substr(newline + 1);
  if (json.size() < length) return Fail("too short");
  if (json.size() != length) return Fail("a wrong length");
  if (core::Crc32(json) != crc) return Fail("checksum mismatch");
  Result<Value> record = core::ParseJson(json);
  if (!record || !record->isMap()) return Fail("not a state record");
  StateFile file;
  file.key = TextOf(*record, "key");
  file.saved.mode = TextOf(*record, "mode");
  file.saved.fieldType = TextOf(*record, "fieldType");
  file.saved.watermark = TextOf(*record, "watermark");
  file.saved.savedAt = TextOf(*record, "savedAt");
  file.saved.runDue = TextOf(*record, "runDue");
  const Value* generation = record->Find("generation");
  // The generation is the one strict member, because versions are built from it. 2.5 differs from
  // its floor and is refused, as is -1. The upper bound stays below 2^53, where a double still
  // holds every whole number, and keeps the cast below in range.
  if (generation == nullptr || !generation->isNumber() || generation->asNumber() < 0 ||
      generation->asNumber() != std::floor(generation->asNumber()) ||
      generation->asNumber() > 9e15) {
    return Fail("not a state record");
  }
  file.generation = static_cast<unsigned long long>(generation->asNumber());
  return file;
}

// What reading one state file found.
struct FileStore::Read {
  // ReadFile moves from kMissing to kDamaged as soon as something is found under the name, and to
  // kGood only after the last check, so an early return in between reports damage.
  enum class Kind { kMissing, kGood, kDamaged } kind = Kind::kMissing;
  StateFile file;      // kGood
  std::string reason;  // kDamaged
};

// The lock comes before the sweep: without it the temporary files could belong to a commit that
// another process is still making.
Result<std::unique_ptr<FileStore>> FileStore::Open(const std::string& folder, CrashHook crashHook) {
  std::error_code ec;
  // A folder that already exists is no error here, while a missing parent is.
  fs::create_directory(folder, ec);
  if (ec) return Fail(absl::StrFormat("cannot create %s: %s", folder, ec.message()));
  if (!fs::is_directory(folder, ec)) return Fail(absl::StrFormat("%s is not a folder", folder));
  platform::FolderHolder holder;
  Result<platform::FolderLock> lock = platform::FolderLock::Take(folder, kLockFile, &holder);
  if (!lock && holder.held) {
    return Fail(holder.pid.empty()
                    ? absl::StrFormat("%s is in use by another process", folder)
                    : absl::StrFormat("%s is in use by process %s", folder, holder.pid));
  }
  if (!lock) return Fail(lock.error());
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("s_") && name.ends_with(kTemporarySuffix)) {
      std::error_code ignored;
      fs::remove(entry.path(), ignored);
    }
  }
  if (ec) return Fail(absl::StrFormat("cannot read %s: %s", folder, ec.message()));
  // The constructor is private, so std::make_unique could not call it. The lock moves into the
  // store and lives as long as it does.
  return std::unique_ptr<FileStore>(new FileStore(folder, std::move(*lock), std::move(crashHook)));
}

// Trades ".state" for another suffix, so the files of one key share a stem: "s_orders.state"
// becomes "s_orders" and then "s_orders.state.prev".
std::string FileStore::PathOf(std::string_view key, std::string_view suffix) const {
  std::string name = StateFileName(key);
  name.resize(name.size() - kStateSuffix.size());
  return absl::StrCat(folder_, "/", name, std::string(suffix));
}

FileStore::Read FileStore::ReadFile(const std::string& path, std::string_view key) const {
  Read read;
  std::error_code ec;
  // symlink_status does not follow links, so a symbolic link under the name counts as damaged and
  // is not read through.
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec || status.type() == fs::file_type::not_found) return read;
  read.kind = Read::Kind::kDamaged;
  if (status.type() != fs::file_type::regular) {
    read.reason = "not a regular file";
    return read;
  }
  const uintmax_t size = fs::file_size(path, ec);
  if (ec) {
    read.reason = ec.message();
    return read;
  }
  // Tested before the contents are read, so an oversized file never gets into memory. Exactly
  // 1048576 bytes still pass.
  if (size > kMaxStateFileBytes) {
    read.reason = "too large";
    return read;
  }
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that cannot be opened has the fail bit set without end of file; without this test it
  // would be reported as "empty".
  if (!in.eof() && !in) {
    read.reason = "cannot be read";
    return read;
  }
  Result<StateFile> file = DecodeStateFile(bytes);
  if (!file) {
    read.reason = file.error().message();
    return read;
  }
  // Shortened names carry only a hash of the key, and a file can be copied under another name, so
  // the key in the record has the last word.
  if (file->key != key) {
    read.reason = absl::StrFormat("it holds the key \"%s\"", absl::CHexEscape(file->key));
    return read;
  }
  read.kind = Read::Kind::kGood;
  read.file = std::move(*file);
  return read;
}

Status FileStore::MoveToDamaged(const std::string& path, const std::string& fileName) {
  const std::string damaged = absl::StrCat(folder_, "/", std::string(kDamagedFolder));
  std::error_code ec;
  fs::create_directory(damaged, ec);
  if (ec) return Fail(absl::StrFormat("cannot create %s: %s", damaged, ec.message()));
  // The time goes down to the millisecond, so files of one key damaged at different times are kept
  // side by side.
  const std::string target =
      absl::StrCat(damaged, "/", fileName, std::string("."),
                   absl::FormatTime("%Y%m%dT%H%M%E3SZ", absl::Now(), absl::UTCTimeZone()));
  fs::rename(path, target, ec);
  if (ec) return Fail(absl::StrFormat("cannot move %s to %s: %s", path, damaged, ec.message()));
  return platform::SyncFolder(folder_);
}

Result<std::optional<Loaded>> FileStore::Load(std::string_view key) {
  std::lock_guard lock(mutex_);
  return LoadLocked(key, /*repair=*/true);
}

// Expects mutex_ to be held: CompareAndSet already holds it, and a std::mutex cannot be locked
// twice by one thread.
Result<std::optional<Loaded>> FileStore::LoadLocked(std::string_view key, bool repair) {
  const std::string current = PathOf(key, kStateSuffix);
  const std::string previous = PathOf(key, kPreviousSuffix);
  Read read = ReadFile(current, key);
  if (read.kind == Read::Kind::kGood) {
    // A good current file settles the matter, and the previous copy is not even opened.
    return Loaded{std::move(read.file.saved), std::to_string(read.file.generation)};
  }
  const Read older = ReadFile(previous, key);
  if (read.kind == Read::Kind::kMissing) {
    // A previous copy with no current file was left by no commit: someone
    // removed the current one, which must not pass for "never saved".
    if (older.kind == Read::Kind::kMissing) return std::optional<Loaded>();
    read.reason = "missing";
  }
  const std::string repairs =
      absl::StrFormat("run 'tovalo state set %s VALUE' or 'tovalo state reset %s'", key, key);
  // Without `repair` a usable copy is not enough: CompareAndSet must not put an older watermark
  // back by itself, so it fails and leaves the files as they are.
  if (older.kind != Read::Kind::kGood || !repair) {
    return Fail(absl::StrFormat("%s is %s%s and no earlier copy is usable; %s", current,
                                read.kind == Read::Kind::kMissing ? "" : "damaged (",
                                read.kind == Read::Kind::kMissing ? "missing" : read.reason + ")",
                                repairs));
  }
  // The previous copy becomes the current file again; the damaged file is
  // kept aside for whoever wants to see what happened to it.
  if (read.kind == Read::Kind::kDamaged) {
    // Has to come before the rename below, which would overwrite the damaged file. A crash between
    // the two leaves no current file beside a good previous copy, and the next Load repairs that
    // too.
    TOVALO_RETURN_IF_ERROR(MoveToDamaged(current, StateFileName(key)));
  }
  const std::string temporary = PathOf(key, ".state.tmp");
  std::error_code ec;
  fs::remove(temporary, ec);
  // The copy keeps its own generation, so the version goes back along with the watermark.
  TOVALO_RETURN_IF_ERROR(platform::WriteNewFileSynced(temporary, EncodeStateFile(older.file)));
  fs::rename(temporary, current, ec);
  if (ec) return Fail(absl::StrFormat("cannot rename %s: %s", temporary, ec.message()));
  TOVALO_RETURN_IF_ERROR(platform::SyncFolder(folder_));
  // A successful repair still ends in an error, so that the step back is seen. The next Load finds
  // a good current file and succeeds.
  return Fail(absl::StrFormat(
      "%s is %s; %sthe previous copy from %s is used from the next run on", current,
      read.kind == Read::Kind::kMissing ? "missing" : absl::StrCat("damaged (", read.reason, ")"),
      read.kind == Read::Kind::kMissing
          ? ""
          : absl::StrFormat("moved to %s/%s/; ", folder_, kDamagedFolder),
      older.file.saved.savedAt));
}

Result<bool> FileStore::CompareAndSet(std::string_view key,
                                      const std::optional<std::string>& expectedVersion,
                                      const Saved& value) {
  std::lock_guard lock(mutex_);
  // Read again under the lock that also covers the write. Damage found here fails the call before
  // anything is written.
  TOVALO_ASSIGN_OR_RETURN(std::optional<Loaded> now, LoadLocked(key, /*repair=*/false));
  const std::optional<std::string> version =
      now ? std::optional<std::string>(now->version) : std::nullopt;
  // Two empty versions are equal, which is how a first save gets through. Expecting "3" when the
  // file is at 4 returns false with the folder untouched.
  if (version != expectedVersion) return false;
  unsigned long long generation = 0;
  if (version) core::ParseWhole(*version, 10, generation);
  // A key without state starts at 0 + 1 = 1; version "3" is followed by generation 4.
  StateFile file{.key = std::string(key), .saved = value, .generation = generation + 1};
  if (file.saved.savedAt.empty()) file.saved.savedAt = NowText();

  const std::string current = PathOf(key, kStateSuffix);
  const std::string temporary = PathOf(key, ".state.tmp");
  std::error_code ec;
  // Clears what a failed attempt of this same process left behind, since Open sweeps only once. A
  // file that is not there is no error.
  fs::remove(temporary, ec);
  if (Status written = platform::WriteNewFileSynced(temporary, EncodeStateFile(file)); !written) {
    return Fail(absl::StrFormat("cannot write %s: %s", temporary, written.error().message()));
  }
  PassCrashPoint(crashHook_, CrashPoint::kNewFileWritten);
  // A first save has no current file to keep. No previous copy can exist then either, because
  // LoadLocked fails when it finds one alone.
  if (now) {
    // The current file stays in place until the new one replaces it: a link
    // under the previous name, then a rename over that name, are both atomic.
    const std::string previousTemporary = PathOf(key, ".state.prev.tmp");
    // Creating a hard link fails if the name is taken. It can be left over when the previous name
    // already linked to the current file, since a rename between two links to one file does
    // nothing.
    fs::remove(previousTemporary, ec);
    fs::create_hard_link(current, previousTemporary, ec);
    if (!ec) fs::rename(previousTemporary, PathOf(key, kPreviousSuffix), ec);
    if (ec) {
      fs::remove(temporary, ec);
      return Fail(absl::StrFormat("cannot keep the previous copy of %s", current));
    }
  }
  // From here on Load returns the new state; any failure before this line leaves the old one
  // current.
  fs::rename(temporary, current, ec);
  if (ec) {
    // The message is copied first because the cleanup below overwrites ec.
    const std::string reason = ec.message();
    fs::remove(temporary, ec);
    return Fail(absl::StrFormat("cannot rename %s: %s", temporary, reason));
  }
  PassCrashPoint(crashHook_, CrashPoint::kNewFileRenamed);
  // An error here does not undo the rename: the new file is already in place, only its survival of
  // a power cut is unconfirmed.
  if (Status synced = platform::SyncFolder(folder_); !synced) {
    return Fail(absl::StrFormat("cannot flush %s: %s", folder_, synced.error().message()));
  }
  PassCrashPoint(crashHook_, CrashPoint::kCommitted);
  return true;
}

Status FileStore::Remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  std::error_code ec;
  // Both files have to go, as a previous copy left alone would be restored by the next Load.
  // Removing a file that does not exist sets no error.
  for (std::string_view suffix : {kStateSuffix, kPreviousSuffix}) {
    const std::string path = PathOf(key, suffix);
    fs::remove(path, ec);
    if (ec) return Fail(absl::StrFormat("cannot remove %s: %s", path, ec.message()));
  }
  return platform::SyncFolder(folder_);
}

Result<std::vector<std::string>> FileStore::Keys() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> keys;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder_, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("s_") || !name.ends_with(kStateSuffix)) continue;
    std::string key;
    // The key is in the record; a damaged file's key is read back from its
    // name, which is exact unless the name was shortened.
    Result<StateFile> decoded = Fail("");
    if (std::ifstream in(entry.path(), std::ios::binary); in) {
      decoded = DecodeStateFile(
          std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    }
    if (decoded) {
      key = decoded->key;
    } else {
      // For "s_orders.state", 14 bytes long, this takes 14 - 2 - 6 = 6 bytes from offset 2:
      // "orders".
      key = core::UnescapeFileName(
          std::string_view(name).substr(2, name.size() - 2 - kStateSuffix.size()));
    }
    keys.push_back(std::move(key));
  }
  if (ec) return Fail(absl::StrFormat("cannot read %s: %s", folder_, ec.message()));
  // A directory is listed in no particular order, while the interface promises ascending bytes.
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace tovalo::state
