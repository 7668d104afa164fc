#include "lib/utils/file_write.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/utils/tests/child_process.h"

namespace {

namespace fs = std::filesystem;
namespace fw = utils::file_write;
using utils::Error;

int modeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

std::string textOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Names of the entries of `dir`, sorted.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The mode asked for is the mode given, whether the umask would widen
// nothing (000) or take most of it (077).
TEST(FileWrite, ModesAreExactWhateverTheUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{077}}) {
    utils_test::ScratchDir dir("orv_fw_");
    const std::string d = dir.path();
    std::ofstream(d + "/src") << "program";
    const mode_t old = ::umask(mask);
    EXPECT_TRUE(fw::writeReplacing(AT_FDCWD, d + "/key", "k", 0600)) << mask;
    EXPECT_TRUE(fw::writeReplacing(AT_FDCWD, d + "/log", "l", 0640)) << mask;
    EXPECT_TRUE(fw::copyReplacing(d + "/src", AT_FDCWD, d + "/prog", 0750)) << mask;
    EXPECT_TRUE(fw::makeDirs(AT_FDCWD, d + "/a/b", 0750)) << mask;
    EXPECT_TRUE(fw::makeNewDir(AT_FDCWD, d + "/snap", 0700)) << mask;
    ::umask(old);
    const std::pair<const char*, int> want[] = {
        {"/key", 0600}, {"/log", 0640}, {"/prog", 0750}, {"/a", 0750}, {"/a/b", 0750},
        {"/snap", 0700}};
    for (const auto& [name, mode] : want) EXPECT_EQ(modeOf(d + name), mode) << name << " " << mask;
    EXPECT_EQ(textOf(d + "/prog"), "program");
  }
}

// A link under the name is replaced, its target untouched; an existing file
// is replaced whole (a new inode, not truncated in place); nothing is left
// beside it, also when the rename fails.
TEST(FileWrite, NeverWritesThroughALinkOrIntoAnExistingFile) {
  utils_test::ScratchDir dir("orv_fw_");
  const std::string d = dir.path();
  std::ofstream(d + "/victim") << "untouched";
  fs::create_symlink(d + "/victim", d + "/config.yaml");
  ASSERT_TRUE(fw::writeReplacing(AT_FDCWD, d + "/config.yaml", "new", 0600));
  EXPECT_FALSE(fs::is_symlink(d + "/config.yaml"));
  EXPECT_EQ(textOf(d + "/config.yaml"), "new");
  EXPECT_EQ(textOf(d + "/victim"), "untouched");

  ::link((d + "/victim").c_str(), (d + "/hard").c_str());
  ASSERT_TRUE(fw::writeReplacing(AT_FDCWD, d + "/hard", "other", 0600));
  EXPECT_EQ(textOf(d + "/victim"), "untouched");

  fs::create_directory(d + "/dir");
  EXPECT_FALSE(fw::writeReplacing(AT_FDCWD, d + "/dir", "x", 0600));
  EXPECT_EQ(entries(d), (std::vector<std::string>{"config.yaml", "dir", "hard", "victim"}));

  // A new folder or a no-replace commit refuses a name that is taken, a
  // link included.
  EXPECT_EQ(fw::makeNewDir(AT_FDCWD, d + "/config.yaml", 0700).error(), Error::PathAlreadyExists);
  fs::create_symlink(d + "/victim", d + "/archive");
  auto f = fw::NewFile::create(AT_FDCWD, d + "/archive", 0600);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->append("a"));
  EXPECT_EQ(f->commitNew().error(), Error::PathAlreadyExists);
  EXPECT_TRUE(fs::is_symlink(d + "/archive"));
  EXPECT_EQ(textOf(d + "/victim"), "untouched");
  EXPECT_EQ(fw::makeDirs(AT_FDCWD, d + "/victim/sub", 0750).error(), Error::PathAlreadyExists);
  EXPECT_EQ(entries(d),
            (std::vector<std::string>{"archive", "config.yaml", "dir", "hard", "victim"}));
}

}  // namespace
