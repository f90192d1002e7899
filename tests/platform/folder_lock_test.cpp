#include "platform/folder_lock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/matchers.h"
#include "support/process.h"

namespace tovalo::platform {
namespace {

using testing::ErrorIs;
using ::testing::HasSubstr;
using testing::IsOk;
using ::testing::Not;
using ::testing::StartsWith;

// A second taker (another open of the lock file, as another process makes)
// is refused with the holder's id and command, which it also gets apart for
// its own wording; the hold ends with the lock object.
TEST(FolderLockTest, OneHolderAtATimeNamedToTheOthers) {
  testing::TempDir dir;
  Result<FolderLock> first = FolderLock::Take(dir.path(), "lock");
  ASSERT_THAT(first, IsOk());
  const std::string pid = std::to_string(::getpid());
  EXPECT_THAT(testing::ReadFile(dir.File("lock")), StartsWith("pid " + pid + " "));

  FolderHolder holder;
  EXPECT_THAT(FolderLock::Take(dir.path(), "lock", &holder),
              ErrorIs(StartsWith("in use by pid " + pid + " ")));
  EXPECT_TRUE(holder.held);
  EXPECT_EQ(holder.pid, pid);
  EXPECT_THAT(holder.command, HasSubstr("platform_test"));
  // Another lock file of the same folder is another lock.
  EXPECT_THAT(FolderLock::Take(dir.path(), "LOCK"), IsOk());

  FolderLock moved = std::move(*first);
  EXPECT_THAT(FolderLock::Take(dir.path(), "lock"), Not(IsOk()));
  { FolderLock gone = std::move(moved); }
  EXPECT_THAT(FolderLock::Take(dir.path(), "lock"), IsOk());
}

// What an older holder wrote (its id alone) still names it; a holder that
// wrote nothing is "another process"; a lock file that is a link, or a
// folder that is missing, is no hold and no holder.
TEST(FolderLockTest, HoldersAndFilesAsFound) {
  struct Case {
    std::string name;
    std::string written;  // into the held lock file; "" leaves it empty
    std::string wantError;
  };
  const Case cases[] = {
      {"id alone", "4711\n", "in use by pid 4711"},
      {"nothing written", "", "in use by another process"},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    Result<FolderLock> held = FolderLock::Take(dir.path(), "LOCK");
    ASSERT_THAT(held, IsOk()) << c.name;
    testing::WriteFile(dir.File("LOCK"), c.written);
    FolderHolder holder;
    EXPECT_THAT(FolderLock::Take(dir.path(), "LOCK", &holder), ErrorIs(c.wantError)) << c.name;
    EXPECT_TRUE(holder.held) << c.name;
  }

  testing::TempDir dir;
  std::filesystem::create_symlink(dir.File("elsewhere"), dir.File("lock"));
  FolderHolder holder;
  EXPECT_THAT(FolderLock::Take(dir.path(), "lock", &holder),
              ErrorIs(StartsWith("cannot open " + dir.File("lock") + ": ")));
  EXPECT_FALSE(holder.held);
  EXPECT_FALSE(std::filesystem::exists(dir.File("elsewhere")));
  EXPECT_THAT(FolderLock::Take(dir.File("missing"), "lock"),
              ErrorIs(HasSubstr("No such file or directory")));
}

}  // namespace
}  // namespace tovalo::platform
