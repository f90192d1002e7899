// The embedded state store with real files in a temporary folder: commits
// and their previous copy, compare-and-set, damaged files, the lock and the
// names of the files.
#include "state/file_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/matchers.h"
#include "support/process.h"

namespace tovalo::state {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::ErrorIs;
using ::testing::HasSubstr;
using testing::IsOk;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The savedAt is the same in each record, so only the watermark tells two commits apart, and the
// damaged-file test can name the time of the previous copy in advance.
Saved Window(std::string watermark) {
  return Saved{
      .mode = "window", .watermark = std::move(watermark), .savedAt = "2026-12-14T06:00:02Z"};
}

// Despite its name this does not end the test. A fatal ASSERT needs a function returning void, so
// a failed open is recorded with EXPECT and comes back as null.
std::unique_ptr<FileStore> OpenOrDie(const std::string& folder) {
  Result<std::unique_ptr<FileStore>> store = FileStore::Open(folder);
  EXPECT_THAT(store, IsOk());
  return store ? std::move(*store) : nullptr;
}

TEST(FileStoreTest, CommitsKeepThePreviousCopyAndCompareTheVersion) {
  TempDir dir;
  const std::string folder = dir.File("state");
  auto store = OpenOrDie(folder);
  ASSERT_NE(store, nullptr);
  // A key that was never committed loads successfully with no value. It is not an error.
  EXPECT_THAT(store->Load("orders"), testing::IsOkAndHolds(std::nullopt));

  // An expected version of nullopt means that the key must not exist yet. The result has three
  // outcomes: true for a commit, false for a lost comparison, and an error for a real fault.
  ASSERT_THAT(store->CompareAndSet("orders", std::nullopt, Window("2026-12-14T05:00:00Z")),
              testing::IsOkAndHolds(true));
  Result<std::optional<Loaded>> first = store->Load("orders");
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->saved.watermark, "2026-12-14T05:00:00Z");

  // A writer that read an older version loses, and changes nothing.
  EXPECT_THAT(store->CompareAndSet("orders", std::nullopt, Window("2026-12-14T09:00:00Z")),
              testing::IsOkAndHolds(false));
  // The version from the first load is good for one commit. Replacing 05:00 with 06:00 changes the
  // version, so the 07:00 commit made with the same one is refused.
  ASSERT_THAT(store->CompareAndSet("orders", (*first)->version, Window("2026-12-14T06:00:00Z")),
              testing::IsOkAndHolds(true));
  EXPECT_THAT(store->CompareAndSet("orders", (*first)->version, Window("2026-12-14T07:00:00Z")),
              testing::IsOkAndHolds(false));

  Result<std::optional<Loaded>> second = store->Load("orders");
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->saved.watermark, "2026-12-14T06:00:00Z");
  // Load gives the current state, so the previous copy is decoded straight from disk. It has to
  // hold 05:00, the last accepted value before 06:00; neither of the refused commits may have
  // rotated it.
  Result<StateFile> previous = DecodeStateFile(ReadFile(folder + "/s_orders.state.prev"));
  ASSERT_THAT(previous, IsOk());
  EXPECT_EQ(previous->saved.watermark, "2026-12-14T05:00:00Z");
  // Masking with perms::all drops the set-id and sticky bits, leaving the nine permission bits to
  // be compared with exactly 0600.
  EXPECT_EQ(fs::status(folder + "/s_orders.state").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Keys() has to give back the key itself, not its escaped file name. ElementsAre also checks the
  // order: upper-case 'O' sorts before lower-case 'o'.
  ASSERT_THAT(store->CompareAndSet("Orders/EU", std::nullopt, Window("2026-12-14T05:00:00Z")),
              testing::IsOkAndHolds(true));
  EXPECT_THAT(store->Keys(), testing::IsOkAndHolds(ElementsAre("Orders/EU", "orders")));
  // A missing current file beside a previous copy makes Load fail, as DamagedFiles shows. The
  // empty answer after Remove therefore means that no previous copy was left to fall back on.
  EXPECT_THAT(store->Remove("orders"), IsOk());
  EXPECT_THAT(store->Load("orders"), testing::IsOkAndHolds(std::nullopt));
  EXPECT_THAT(store->Keys(), testing::IsOkAndHolds(ElementsAre("Orders/EU")));
}

TEST(FileStoreTest, StateSurvivesReopeningAndLeftoversGo) {
  TempDir dir;
  const std::string folder = dir.File("state");
  {
    // The scope closes the first store, since the folder admits one opener at a time and the
    // second open would otherwise be refused.
    auto store = OpenOrDie(folder);
    ASSERT_THAT(store->CompareAndSet("orders", std::nullopt, Window("2026-12-14T05:00:00Z")),
                testing::IsOkAndHolds(true));
  }
  WriteFile(folder + "/s_orders.state.tmp", "half a commit");
  auto store = OpenOrDie(folder);
  EXPECT_FALSE(fs::exists(folder + "/s_orders.state.tmp"));
  Result<std::optional<Loaded>> loaded = store->Load("orders");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->saved, Window("2026-12-14T05:00:00Z"));
}

// Each way a current file can be spoiled: with a usable previous copy the
// load that finds it fails once, saying so, and the next one reads the copy;
// without one every load fails and nothing starts over silently.
TEST(FileStoreTest, DamagedFiles) {
  // `spoil` gets the path of the current file, and `reason` is the text expected right after
  // "<path> is " in the error.
  struct Case {
    std::string name;
    std::function<void(const std::string& current)> spoil;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"empty", [](const std::string& p) { WriteFile(p, ""); }, "damaged (empty)"},
      {"flipped byte",
       [](const std::string& p) {
         std::string bytes = ReadFile(p);
         // Changing one bit leaves the length as it was, so the file gets past the size checks and
         // only the checksum can give it away.
         bytes[bytes.size() - 5] ^= 0x20;
         WriteFile(p, bytes);
       },
       "damaged (checksum mismatch)"},
      {"cut short",
       [](const std::string& p) {
         std::string bytes = ReadFile(p);
         WriteFile(p, bytes.substr(0, bytes.size() / 2));
       },
       "damaged (too short)"},
      {"a directory",
       [](const std::string& p) {
         // The file has to go first, because a directory cannot be created under a name that a
         // file still holds.
         fs::remove(p);
         fs::create_directory(p);
       },
       "damaged (not a regular file)"},
      {"removed", [](const std::string& p) { fs::remove(p); }, "missing"},
  };
  for (const Case& c : cases) {
    for (bool withCopy : {true, false}) {
      SCOPED_TRACE(c.name + (withCopy ? ", with a copy" : ", no copy"));
      // Each combination gets its own folder, so nothing set aside or restored by one case can
      // reach the next.
      TempDir dir;
      const std::string folder = dir.File("state");
      auto store = OpenOrDie(folder);
      ASSERT_THAT(store->CompareAndSet("orders", std::nullopt, Window("2026-12-14T05:00:00Z")),
                  testing::IsOkAndHolds(true));
      Result<std::optional<Loaded>> first = store->Load("orders");
      ASSERT_TRUE(first && *first);
      // The second commit is what creates the previous copy: 05:00 moves to s_orders.state.prev
      // and 06:00 becomes current.
      ASSERT_THAT(store->CompareAndSet("orders", (*first)->version, Window("2026-12-14T06:00:00Z")),
                  testing::IsOkAndHolds(true));
      if (!withCopy) fs::remove(folder + "/s_orders.state.prev");
      const std::string current = folder + "/s_orders.state";
      c.spoil(current);

      if (!withCopy) {
        if (c.name == "removed") {
          // Nothing beside it either: a key that was reset.
          EXPECT_THAT(store->Load("orders"), testing::IsOkAndHolds(std::nullopt));
          continue;
        }
        // The second attempt shows that the first failure did not clear the damage away and leave
        // the key looking as if it had been reset.
        for (int attempt = 0; attempt < 2; ++attempt) {
          EXPECT_THAT(store->Load("orders"),
                      ErrorIs(current + " is " + c.reason +
                              " and no earlier copy is usable; run 'tovalo state set orders "
                              "VALUE' or 'tovalo state reset orders'"));
        }
        continue;
      }
      // The time in the message is the copy's savedAt, 06:00:02, and not its watermark, 05:00.
      EXPECT_THAT(store->Load("orders"),
                  ErrorIs(::testing::AllOf(HasSubstr(current + " is " + c.reason + "; "),
                                           HasSubstr("the previous copy from 2026-12-14T06:00:02Z "
                                                     "is used from the next run on"))));
      Result<std::optional<Loaded>> again = store->Load("orders");
      // The message is read only when the load failed, because a successful load without a value
      // also ends up here and has no error to ask.
      ASSERT_TRUE(again && *again) << (again ? "" : again.error().message());
      EXPECT_EQ((*again)->saved.watermark, "2026-12-14T05:00:00Z");
      // A removed file leaves nothing to set aside, so the damaged folder is expected only in the
      // other cases.
      if (c.name != "removed") {
        EXPECT_TRUE(fs::exists(folder + "/damaged"));
      }
    }
  }
}

TEST(FileStoreTest, TheFolderBelongsToOneOpener) {
  TempDir dir;
  const std::string folder = dir.File("state");
  auto store = OpenOrDie(folder);
  // The holder is this very process, so the lock must also refuse a second opener within one
  // process, which a plain fcntl record lock would let through.
  EXPECT_THAT(FileStore::Open(folder),
              ErrorIs(folder + " is in use by process " + std::to_string(::getpid())));
  store.reset();
  EXPECT_THAT(FileStore::Open(folder), IsOk());
}

// A commit passes its crash points in order, each once the step before it is
// on disk: what a test build's crash there leaves is what the matrix says.
TEST(FileStoreTest, ACommitPassesItsCrashPointsInOrder) {
  TempDir dir;
  const std::string folder = dir.File("state");
  // The callback keeps a reference to this vector and to `folder`, so both are declared before the
  // store and outlive it.
  std::vector<std::string> passed;
  Result<std::unique_ptr<FileStore>> store = FileStore::Open(folder, [&](CrashPoint point) {
    std::string seen(CrashPointName(point));
    // The disk is inspected from inside the callback, and what it shows becomes part of the
    // compared text. A point reported before its step was done would read "new-file-written (no
    // tmp)" and fail.
    if (point == CrashPoint::kNewFileWritten) {
      seen += std::filesystem::exists(folder + "/s_k.state.tmp") ? " (tmp)" : " (no tmp)";
    }
    if (point == CrashPoint::kNewFileRenamed) {
      seen += std::filesystem::exists(folder + "/s_k.state.tmp") ? " (tmp)" : " (renamed)";
    }
    passed.push_back(seen);
  });
  ASSERT_THAT(store, IsOk());
  ASSERT_THAT((*store)->CompareAndSet("k", std::nullopt, Saved{.watermark = "1"}),
              testing::IsOkAndHolds(true));
  EXPECT_THAT(passed,
              ElementsAre("new-file-written (tmp)", "new-file-renamed (renamed)", "committed"));
  // Names and points have to convert both ways, including the two hand-over points that a commit
  // of the store alone does not pass.
  for (std::string_view name :
       {"before-hand-over", "handed-over", "new-file-written", "new-file-renamed", "committed"}) {
    std::optional<CrashPoint> point = CrashPointNamed(name);
    ASSERT_TRUE(point.has_value()) << name;
    EXPECT_EQ(CrashPointName(*point), name);
  }
  EXPECT_EQ(CrashPointNamed("nowhere"), std::nullopt);
}

TEST(FileStoreTest, FileNames) {
  struct Case {
    std::string key;
    std::string want;
  };
  // Lower-case letters stay and the other bytes here become % and two hex digits: 'O' is %4f, '/'
  // is %2f. Keys that differ only in case thus get names that differ in more than case.
  const std::vector<Case> cases = {
      {"orders", "s_orders.state"},
      {"Orders/EU", "s_%4frders%2f%45%55.state"},
      {"..", "s_%2e%2e.state"},
      {std::string(120, 'a'), std::string("s_") + std::string(62, 'a') + "~"},
  };
  for (const Case& c : cases) {
    // For a long key only the start is fixed: "s_", 62 letters and "~", 65 bytes in all. The rest
    // is checked just for keeping the name within the limit.
    if (c.key.size() > 100) {
      EXPECT_THAT(StateFileName(c.key), ::testing::StartsWith(c.want)) << c.key;
      EXPECT_LE(StateFileName(c.key).size(), kMaxStateFileNameBytes);
    } else {
      EXPECT_EQ(StateFileName(c.key), c.want) << c.key;
    }
  }
}

}  // namespace
}  // namespace tovalo::state
