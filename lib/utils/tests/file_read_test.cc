#include "lib/utils/file_read.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "lib/utils/file_write.h"
#include "lib/utils/tests/child_process.h"

namespace {

namespace fs = std::filesystem;
using utils::Error;
using utils::file_read::openRegular;

// Whatever a path holds, the open returns at once: a regular file opens
// (blocking again, as a plain open leaves it), anything else is refused.
TEST(FileRead, OnlyARegularFileOpensAndNothingWaits) {
  utils_test::ScratchDir dir("orv_fr_");
  const std::string d = dir.path();
  std::ofstream(d + "/file") << "x";
  fs::create_symlink(d + "/file", d + "/link");
  fs::create_directory(d + "/folder");
  // A FIFO nobody writes to: a blocking open would wait for a writer.
  ASSERT_EQ(::mkfifo((d + "/fifo").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = d + "/sock";
  ASSERT_LT(sock_path.size(), sizeof(addr.sun_path));
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);

  struct Case {
    std::string path;
    int flags;
    std::optional<Error> want;
  };
  const Case cases[] = {
      {d + "/file", O_RDONLY, std::nullopt},
      {d + "/file", O_RDWR, std::nullopt},
      {d + "/link", O_RDONLY, std::nullopt},
      {d + "/link", O_RDONLY | O_NOFOLLOW, Error::UnsafePath},
      {d + "/missing", O_RDONLY, Error::FileNotFound},
      {d + "/folder", O_RDONLY, Error::IsDir},
      {d + "/fifo", O_RDONLY, Error::NotRegularFile},
      {d + "/fifo", O_RDWR | O_CREAT | O_TRUNC, Error::NotRegularFile},
      {d + "/sock", O_RDONLY, Error::IoError},  // a socket does not open (ENXIO)
      {"/dev/null", O_RDONLY, Error::NotRegularFile},
      {std::string("/dev/nu\0ll", 10), O_RDONLY, Error::UnsafePath},
  };
  for (const Case& c : cases) {
    auto fd = openRegular(AT_FDCWD, c.path, {.flags = c.flags});
    if (!c.want) {
      ASSERT_TRUE(fd) << c.path << " " << utils::errorName(fd.error());
      EXPECT_EQ(::fcntl(*fd, F_GETFL) & O_NONBLOCK, 0) << c.path;
      ::close(*fd);
    } else {
      ASSERT_FALSE(fd) << c.path;
      EXPECT_EQ(fd.error(), *c.want) << c.path;
    }
  }
  ::close(sock);
  // A copy takes a regular file only: a device would copy nothing, a FIFO wait.
  EXPECT_EQ(utils::file_write::copyReplacing("/dev/null", AT_FDCWD, d + "/copy", 0600).error(),
            Error::NotRegularFile);
  EXPECT_EQ(utils::file_write::copyReplacing(d + "/fifo", AT_FDCWD, d + "/copy", 0600).error(),
            Error::NotRegularFile);
  EXPECT_FALSE(fs::exists(d + "/copy"));
}

}  // namespace
