#include "lib/utils/trusted_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "lib/utils/tests/planted_paths.h"

namespace {

namespace tp = utils::trusted_path;
using utils::Error;

int folderMode(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Every planted case is refused, with the path and the reason, whether the
// folder is to be made or must exist, and nothing appears where it leads.
TEST(TrustedPath, RefusesWhatAnotherUserPlanted) {
  if (!planted_test::possible()) GTEST_SKIP() << planted_test::kSkipReason;
  planted_test::Playground play;
  const auto cases = play.plant();
  ASSERT_TRUE(play.ok());
  for (const auto& c : cases) {
    for (const std::string& path : {c.path, c.path + "/new"}) {
      for (mode_t create : {mode_t{0}, mode_t{0700}}) {
        const auto before = planted_test::namesIn(c.lands_in);
        std::string refusal;
        auto opened = tp::openFolder(path, {.scope = "test", .purpose = "test", .create_mode = create},
                                     &refusal);
        ASSERT_FALSE(opened) << c.name << " " << path;
        EXPECT_EQ(opened.error(), Error::UnsafePath) << c.name << " " << path;
        EXPECT_EQ(refusal, c.where + " " + c.why) << c.name << " " << path;
        EXPECT_EQ(planted_test::namesIn(c.lands_in), before) << c.name << " " << path;
      }
    }
    auto doubt = tp::doubtOnTheWay(c.path + "/x");
    ASSERT_TRUE(doubt) << c.name;
    EXPECT_EQ(doubt->text(), c.where + " " + c.why) << c.name;
    // The quiet look a refusal's reply is built from finds the same doubt,
    // for the folder and for a folder still to be made in it.
    for (const std::string& path : {c.path, c.path + "/new"}) {
      auto quiet = tp::doubtAboutFolder(path);
      ASSERT_TRUE(quiet) << c.name << " " << path;
      EXPECT_EQ(quiet->text(), c.where + " " + c.why) << c.name << " " << path;
    }
  }
}

// The user's own folders, a folder of theirs below a root-owned sticky one
// (as /tmp), and their own links serve; missing folders are made with the
// mode asked for, whatever the umask.
TEST(TrustedPath, OwnFoldersServeAndNewOnesGetTheProgramsMode) {
  planted_test::Playground play;
  ASSERT_TRUE(play.ok());
  const std::string mine = play.shared() + "/mine";
  ASSERT_EQ(::mkdir(mine.c_str(), 0700), 0);
  const std::string own_link = play.shared() + "/own-link";
  ASSERT_EQ(::symlink(play.own().c_str(), own_link.c_str()), 0);
  ASSERT_EQ(::chdir(play.own().c_str()), 0);
  const mode_t old_umask = ::umask(0);
  for (const std::string& path :
       {play.own(), mine, own_link, own_link + "/made/here", play.shared() + "/fresh/a/b",
        std::string("rel/x"), play.shared()}) {
    auto opened = tp::openFolder(path, {.scope = "test", .purpose = "test", .create_mode = 0750});
    ASSERT_TRUE(opened) << path << " " << utils::errorName(opened.error());
    struct stat st;
    ASSERT_EQ(::fstat(opened->fd(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << path;
    EXPECT_TRUE(tp::checkFolder(path, {.scope = "test", .purpose = "test"})) << path;
    EXPECT_FALSE(tp::doubtAboutFolder(path)) << path;
  }
  ::umask(old_umask);
  for (const std::string& made :
       {play.own() + "/made", play.own() + "/made/here", play.shared() + "/fresh",
        play.shared() + "/fresh/a/b", play.own() + "/rel/x"}) {
    EXPECT_EQ(folderMode(made), 0750) << made;
  }
  ASSERT_EQ(::chdir("/"), 0);

  // A folder that must exist and does not, and one below a file: errors,
  // not refusals.
  const tp::FolderUse existing{.scope = "test", .purpose = "test"};
  EXPECT_EQ(tp::openFolder(play.own() + "/missing", existing).error(), Error::FileNotFound);
  ASSERT_EQ(::close(::creat((play.own() + "/file").c_str(), 0600)), 0);
  EXPECT_EQ(tp::openFolder(play.own() + "/file", existing).error(), Error::NotDir);
  EXPECT_EQ(tp::openFolder(play.own() + "/file/sub", existing).error(), Error::NotDir);
  for (const std::string& path : {play.own() + "/missing", play.own() + "/missing/a",
                                  play.own() + "/file", play.own() + "/file/sub"}) {
    EXPECT_FALSE(tp::doubtAboutFolder(path)) << path;
  }
}

}  // namespace
