// The spool on disk, with real files in a temporary folder: order, what a
// crash leaves, damaged files, folder names, bounds and a disk that refuses.
#include "spool/spool_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/matchers.h"
#include "support/process.h"

namespace tovalo::spool {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::ErrorIs;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::IsOk;
using testing::IsOkAndHolds;
using testing::ReadFile;
using ::testing::SizeIs;
using testing::TempDir;
using testing::WriteFile;

constexpr uint64_t kPlenty = uint64_t{1} << 30;

std::vector<std::string> FileNames(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Reads and removes every message, oldest first.
std::vector<std::string> TakeAll(PipelineStore& store, const std::string& damagedFolder,
                                 std::vector<std::string>* damaged = nullptr) {
  std::vector<std::string> out;
  std::vector<std::string> notes;
  for (;;) {
    Result<std::optional<std::string>> next = store.ReadOldest(damagedFolder, notes);
    EXPECT_THAT(next, IsOk());
    if (!next || !*next) break;
    out.push_back(**next);
    EXPECT_THAT(store.RemoveOldest(), IsOk());
  }
  if (damaged != nullptr) *damaged = notes;
  return out;
}

TEST(SpoolStoreTest, MessagesComeBackInOrderByteForByteAfterAReopen) {
  TempDir dir;
  const std::string folder = dir.File("p_orders");
  const std::vector<std::string> messages = {
      R"({"isMultiple":false,"meta":{},"data":{"1":{}}})", std::string("\0\xff\n\r", 4), "",
      std::string(100000, 'x'), "tovalo-spool 1 3 00000000\nabc"};
  {
    Result<PipelineStore> store = PipelineStore::Open(folder);
    ASSERT_THAT(store, IsOk());
    for (const std::string& m : messages) EXPECT_THAT(store->Append(m, kPlenty), IsOkAndHolds(0u));
    EXPECT_EQ(store->messages(), messages.size());
  }
  // Names sort in the order of the messages, past ten of them too.
  EXPECT_THAT(FileNames(folder), ElementsAre("00000000000000000001.msg", "00000000000000000002.msg",
                                             "00000000000000000003.msg", "00000000000000000004.msg",
                                             "00000000000000000005.msg"));
  Result<PipelineStore> reopened = PipelineStore::Open(folder);
  ASSERT_THAT(reopened, IsOk());
  EXPECT_EQ(reopened->messages(), messages.size());
  EXPECT_EQ(TakeAll(*reopened, dir.File("damaged")), messages);
  EXPECT_TRUE(reopened->empty());
  EXPECT_EQ(reopened->bytes(), 0u);
  EXPECT_THAT(FileNames(folder), IsEmpty());
  for (int i = 0; i < 12; ++i) {
    ASSERT_THAT(reopened->Append(std::to_string(i), kPlenty), IsOk());
  }
  std::vector<std::string> want;
  for (int i = 0; i < 12; ++i) want.push_back(std::to_string(i));
  Result<PipelineStore> again = PipelineStore::Open(folder);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(TakeAll(*again, dir.File("damaged")), want);
}

TEST(SpoolStoreTest, LeftoversOfACutWriteAreRemovedAndNeverDelivered) {
  TempDir dir;
  const std::string folder = dir.File("p_orders");
  {
    Result<PipelineStore> store = PipelineStore::Open(folder);
    ASSERT_THAT(store, IsOk());
    ASSERT_THAT(store->Append("first", kPlenty), IsOk());
  }
  // What a kill between the write and the rename leaves: a whole but
  // unnamed file, and a half-written one.
  WriteFile(folder + "/00000000000000000002.tmp", EncodeStoredMessage("never reported kept"));
  WriteFile(folder + "/00000000000000000003.tmp", EncodeStoredMessage("half").substr(0, 10));
  WriteFile(folder + "/notes.txt", "not ours");
  Result<PipelineStore> store = PipelineStore::Open(folder);
  ASSERT_THAT(store, IsOk());
  EXPECT_THAT(FileNames(folder), ElementsAre("00000000000000000001.msg", "notes.txt"));
  ASSERT_THAT(store->Append("second", kPlenty), IsOk());
  EXPECT_THAT(TakeAll(*store, dir.File("damaged")), ElementsAre("first", "second"));
  EXPECT_EQ(ReadFile(folder + "/notes.txt"), "not ours");
}

TEST(SpoolStoreTest, DamagedFilesAreMovedAsideAndDeliveryGoesOn) {
  const std::string good = EncodeStoredMessage("payload");
  std::string flipped = good;
  flipped.back() ^= 0x01;
  struct Case {
    std::string name;
    std::string content;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"empty", "", "no spool header"},
      {"cut short", good.substr(0, good.size() - 2), "5 bytes where the header says 7"},
      {"bytes added", good + "!", "8 bytes where the header says 7"},
      {"one bit flipped", flipped, "a checksum that does not match"},
      {"foreign header", "hello 1 7 00000000\npayload", "no spool header"},
      {"no line break", "tovalo-spool 1 7 0000", "no spool header"},
      {"length not a number", "tovalo-spool 1 x7 00000000\npayload", "a malformed spool header"},
      {"short checksum", "tovalo-spool 1 7 0000\npayload", "a malformed spool header"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string folder = dir.File("p_orders");
    {
      Result<PipelineStore> store = PipelineStore::Open(folder);
      ASSERT_THAT(store, IsOk()) << c.name;
      for (const char* m : {"before", "broken", "after"}) {
        ASSERT_THAT(store->Append(m, kPlenty), IsOk()) << c.name;
      }
    }
    WriteFile(folder + "/00000000000000000002.msg", c.content);
    Result<PipelineStore> store = PipelineStore::Open(folder);
    ASSERT_THAT(store, IsOk()) << c.name;
    std::vector<std::string> damaged;
    EXPECT_THAT(TakeAll(*store, dir.File("damaged"), &damaged), ElementsAre("before", "after"))
        << c.name;
    ASSERT_THAT(damaged, SizeIs(1)) << c.name;
    EXPECT_THAT(damaged[0], HasSubstr("00000000000000000002.msg (" + c.why + ") moved to " +
                                      dir.File("damaged") + "/p_orders-00000000000000000002-"))
        << c.name;
    const std::vector<std::string> aside = FileNames(dir.File("damaged"));
    ASSERT_THAT(aside, SizeIs(1)) << c.name;
    EXPECT_EQ(ReadFile(dir.File("damaged") + "/" + aside[0]), c.content) << c.name;
  }
}

// A message sent directly while others were added keeps its place when it
// has to be kept after all; a file removed by hand is skipped with a line
// and blocks nothing; a delivered message is removed by its number even when
// the oldest changed meanwhile.
TEST(SpoolStoreTest, OrderHoldsForReservedPlacesGoneFilesAndRemovalsByNumber) {
  TempDir dir;
  const std::string folder = dir.File("p_orders");
  Result<PipelineStore> store = PipelineStore::Open(folder);
  ASSERT_THAT(store, IsOk());
  ASSERT_THAT(store->Append("first", kPlenty), IsOk());
  const uint64_t place = store->Reserve();
  ASSERT_THAT(store->Append("third", kPlenty), IsOk());
  ASSERT_THAT(store->Append("fourth", kPlenty), IsOk());
  ASSERT_THAT(store->AppendReserved("second", kPlenty, place), IsOk());
  EXPECT_EQ(store->messages(), 4u);

  // Removal by number: "first" is read, then a drop for room would have
  // taken it; the removal of the delivered number touches nothing else.
  std::vector<std::string> notes;
  ASSERT_THAT(store->ReadOldest(dir.File("damaged"), notes),
              IsOkAndHolds(std::optional<std::string>("first")));
  const uint64_t delivered = store->OldestSequence();
  ASSERT_THAT(store->RemoveOldest(), IsOk());
  EXPECT_THAT(store->Remove(delivered), IsOk());
  EXPECT_EQ(store->messages(), 3u);

  // "third" removed by hand.
  ASSERT_TRUE(fs::remove(folder + "/00000000000000000003.msg"));
  std::vector<std::string> lines;
  EXPECT_THAT(TakeAll(*store, dir.File("damaged"), &lines), ElementsAre("second", "fourth"));
  EXPECT_THAT(lines, ElementsAre(folder + "/00000000000000000003.msg: the file is gone; skipped"));
  Result<PipelineStore> reopened = PipelineStore::Open(folder);
  ASSERT_THAT(reopened, IsOk());
  EXPECT_TRUE(reopened->empty());
}

// Links never lead the spool out of its folder: a link in place of a
// pipeline's folder is refused, a link in place of a message is no message,
// and a damaged folder that cannot be used (a link, a file) leaves the
// damaged file aside where it lies, with the delivery going on.
TEST(SpoolStoreTest, LinksAreNeverFollowedAndAnUnusableDamagedFolderBlocksNothing) {
  TempDir dir;
  fs::create_directory(dir.File("outside"));
  WriteFile(dir.File("outside/00000000000000000001.msg"), EncodeStoredMessage("not ours"));
  fs::create_directory_symlink(dir.File("outside"), dir.File("p_linked"));
  EXPECT_THAT(PipelineStore::Open(dir.File("p_linked")),
              ErrorIs(HasSubstr("it is a symbolic link, not a folder")));

  const std::string folder = dir.File("p_orders");
  {
    Result<PipelineStore> store = PipelineStore::Open(folder);
    ASSERT_THAT(store, IsOk());
    for (const char* m : {"first", "broken", "last"})
      ASSERT_THAT(store->Append(m, kPlenty), IsOk());
  }
  fs::create_symlink(dir.File("outside/00000000000000000001.msg"),
                     folder + "/00000000000000000000.msg");
  WriteFile(folder + "/00000000000000000002.msg", "damaged");
  for (const char* unusable : {"as a link", "as a file"}) {
    SCOPED_TRACE(unusable);
    Result<PipelineStore> store = PipelineStore::Open(folder);
    ASSERT_THAT(store, IsOk());
    const std::string damagedFolder = dir.File(std::string("damaged ") + unusable);
    if (std::string(unusable) == "as a link") {
      fs::create_directory_symlink(dir.File("outside"), damagedFolder);
    } else {
      WriteFile(damagedFolder, "");
    }
    std::vector<std::string> lines;
    std::vector<std::string> got = TakeAll(*store, damagedFolder, &lines);
    if (std::string(unusable) == "as a link") {
      EXPECT_THAT(got, ElementsAre("first", "last"));
      ASSERT_THAT(lines, SizeIs(1));
      EXPECT_THAT(lines[0], HasSubstr("00000000000000000002.msg (no spool header) moved to " +
                                      folder + "/00000000000000000002.damaged: " + damagedFolder +
                                      " cannot be used: "));
      EXPECT_EQ(ReadFile(folder + "/00000000000000000002.damaged"), "damaged");
    } else {
      EXPECT_THAT(got, ::testing::IsEmpty()) << "taken by the first round";
    }
  }
  EXPECT_EQ(ReadFile(dir.File("outside/00000000000000000001.msg")), EncodeStoredMessage("not ours"))
      << "the link's target is neither delivered nor removed";
  EXPECT_TRUE(fs::is_symlink(folder + "/00000000000000000000.msg"));
}

TEST(SpoolStoreTest, FolderNamesAreSafeAndNeverShared) {
  struct Case {
    std::string name;
    std::string pipeline;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain", "orders-eu_1", "p_orders-eu_1"},
      {"capitals", "Orders", "p_%4frders"},
      {"separator and dots", "../../etc/passwd", "p_%2e%2e%2f%2e%2e%2fetc%2fpasswd"},
      {"dot alone", ".", "p_%2e"},
      {"empty", "", "p_"},
      {"the damaged folder's name", "damaged", "p_damaged"},
      {"percent and tilde", "%41~", "p_%2541%7e"},
      {"space and backslash", "a b\\c", "p_a%20b%5cc"},
      {"non-ASCII", "caf\xc3\xa9", "p_caf%c3%a9"},
      {"control byte", std::string("a\0b", 3), "p_a%00b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapePipelineName(c.pipeline), c.want) << c.name;
  }

  std::vector<std::string> names = {"orders",
                                    "Orders",
                                    "ORDERS",
                                    "oRders",
                                    "a/b",
                                    "a%2fb",
                                    "a_2fb",
                                    std::string(300, 'A'),
                                    std::string(300, 'a'),
                                    std::string(299, 'a') + "b",
                                    std::string(400, '/')};
  std::set<std::string> folders;
  for (const std::string& name : names) {
    const std::string folder = EscapePipelineName(name);
    // No two differ only in case, so a case-blind file system keeps them apart.
    std::string lower = folder;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(folders.insert(lower).second) << name.substr(0, 20);
    EXPECT_LE(folder.size(), kMaxFolderNameBytes) << name.substr(0, 20);
    EXPECT_EQ(folder.find('/'), std::string::npos) << name.substr(0, 20);
    EXPECT_EQ(folder.find(".."), std::string::npos) << name.substr(0, 20);
    for (unsigned char ch : folder) EXPECT_TRUE(ch > 0x20 && ch < 0x7f) << name.substr(0, 20);
  }
  // A long name keeps a readable start, cut between escapes.
  EXPECT_EQ(EscapePipelineName(std::string(300, 'a')).substr(0, 65),
            "p_" + std::string(62, 'a') + "~");
  std::string slashes;
  for (int i = 0; i < 20; ++i) slashes += "%2f";
  EXPECT_EQ(EscapePipelineName(std::string(300, '/')).substr(0, 63), "p_" + slashes + "~");
}

TEST(SpoolStoreTest, AFullStoreDropsItsOldestMessagesForANewOne) {
  TempDir dir;
  Result<PipelineStore> store = PipelineStore::Open(dir.File("p_orders"));
  ASSERT_THAT(store, IsOk());
  const uint64_t one = EncodeStoredMessage("message 0").size();
  const uint64_t bound = 3 * one;
  for (int i = 0; i < 3; ++i) {
    ASSERT_THAT(store->Append("message " + std::to_string(i), bound), IsOkAndHolds(0u));
  }
  EXPECT_EQ(store->bytes(), bound);
  EXPECT_THAT(store->Append("message 3", bound), IsOkAndHolds(1u));
  // Twice the size: two old ones make room.
  EXPECT_THAT(store->Append("message 4message 4", bound), IsOkAndHolds(2u));
  EXPECT_LE(store->bytes(), bound);
  // Larger than the whole bound: refused, nothing dropped.
  EXPECT_THAT(store->Append(std::string(bound, 'x'), bound),
              ErrorIs(HasSubstr("does not fit in the spool's")));
  EXPECT_THAT(TakeAll(*store, dir.File("damaged")), ElementsAre("message 3", "message 4message 4"));
}

TEST(SpoolStoreTest, AWriteTheDiskRefusesChangesNothing) {
  TempDir dir;
  const std::string folder = dir.File("p_orders");
  Result<PipelineStore> store = PipelineStore::Open(folder);
  ASSERT_THAT(store, IsOk());
  const uint64_t bound = 2 * EncodeStoredMessage("old 0").size();
  ASSERT_THAT(store->Append("old 0", bound), IsOk());
  ASSERT_THAT(store->Append("old 1", bound), IsOk());

  // A file size limit refuses the write the way a full disk does, without
  // needing a small file system.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  Result<uint64_t> refused = store->Append("new", bound);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  std::signal(SIGXFSZ, SIG_DFL);

  EXPECT_THAT(refused, ErrorIs(HasSubstr("File too large")));
  // Neither the new message nor any old one is lost to it, and no leftover.
  EXPECT_THAT(FileNames(folder),
              ElementsAre("00000000000000000001.msg", "00000000000000000002.msg"));
  EXPECT_THAT(TakeAll(*store, dir.File("damaged")), ElementsAre("old 0", "old 1"));

  // A file where the folder should be: the store cannot open.
  WriteFile(dir.File("p_blocked"), "");
  EXPECT_THAT(PipelineStore::Open(dir.File("p_blocked")), ErrorIs(HasSubstr("cannot")));
}

}  // namespace
}  // namespace tovalo::spool
