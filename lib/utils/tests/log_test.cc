/*
 * Tests logging in two layers: the process-wide functions that filter, format and escape a line,
 * and the file writer underneath, which appends and rotates. The first fixture redirects standard
 * error to a file and freezes the clock, so whole lines can be compared byte for byte. As that
 * state belongs to the process, it must be put back after each test. The second fixture drives a
 * writer of its own and looks at the files it leaves. The last test covers the quoting of names
 * taken from clients.
 */
#include "lib/utils/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/utils/app_logger.h"

namespace {

namespace fs = std::filesystem;
using utils::app_logger::AppLogger;
using utils::app_logger::Level;
using utils::app_logger::parseLevel;

// A file that does not exist reads as empty text, so a test that must tell the two apart has to
// check for existence as well.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The final newline does not produce an extra empty line, so the size is the number of lines
// written.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

int64_t fixedClock() { return 1'767'225'600'000; }  // 2026-01-01 00:00:00 UTC
// A time before the epoch, to check that the sign is printed.
int64_t negativeClock() { return -5; }

// Each test gets its own directory, a fixed clock, and a file standing in
// for standard error; the process-wide state is restored afterwards.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
    // X's.
    char tmpl[] = "/tmp/orv_log_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    stderr_path_ = dir_ / "stderr";
    // O_APPEND matters once a test truncates this file: later writes then start at the new end,
    // and not at the old offset behind a gap of zero bytes.
    stderr_fd_ = ::open(stderr_path_.c_str(), O_RDWR | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(stderr_fd_, 0);
    utils::log::setStderrFdForTesting(stderr_fd_);
    utils::log::setClockForTesting(&fixedClock);
    utils::log::setMinLevel(Level::info);
  }
  void TearDown() override {
    utils::log::closeFile();
    utils::log::setStderrFdForTesting(-1);
    utils::log::setClockForTesting(nullptr);
    utils::log::setMinLevel(Level::info);
    ::close(stderr_fd_);
    fs::remove_all(dir_);
  }
  std::string stderrText() { return readFile(stderr_path_); }

  fs::path dir_;
  fs::path stderr_path_;
  int stderr_fd_ = -1;
};

TEST_F(LogTest, LineFormatPerLevel) {
  utils::log::setMinLevel(Level::debug);
  utils::log::error("replication", "ship: serialize failed: %s",
                    utils::log::errorText(utils::Error::OutOfMemory));
  utils::log::warn("db", "x=%d", 5);
  utils::log::info("exim_import", "done");
  utils::log::debug("yaml", "missing struct field: %s", "port");
  utils::log::logFn(Level::info, "", "no scope");
  utils::log::setClockForTesting(&negativeClock);
  utils::log::info("main", "before epoch");
  // Level names are padded on the left to five characters, which keeps the columns of all levels
  // aligned.
  EXPECT_EQ(stderrText(),
            "[1767225600000][ERROR][replication] ship: serialize failed: error.OutOfMemory\n"
            "[1767225600000][ WARN][db] x=5\n"
            "[1767225600000][ INFO][exim_import] done\n"
            "[1767225600000][DEBUG][yaml] missing struct field: port\n"
            "[1767225600000][ INFO][] no scope\n"
            "[-5][ INFO][main] before epoch\n");
}

TEST_F(LogTest, LevelFilterFollowsParsedSetting) {
  struct Case {
    const char* setting;
    const char* expected_words;  // the levels that get through
  };
  // Settings are matched by exact spelling: "Debug" and "WARN" are as unknown as "verbose", and
  // unknown words mean info.
  const Case cases[] = {
      {"error", "E"},   {"err", "E"},     {"warning", "EW"}, {"warn", "EW"},
      {"info", "EWI"},  {"", "EWI"},      {"Debug", "EWI"},  {"WARN", "EWI"},
      {"debug", "EWID"}, {"verbose", "EWI"},
  };
  for (const auto& c : cases) {
    utils::log::setMinLevel(parseLevel(c.setting));
    // Collects one letter per level that passes, in the order E, W, I, D, so one string shows the
    // whole filter.
    std::string got;
    for (auto [lvl, letter] : {std::pair{Level::error, 'E'}, {Level::warning, 'W'},
                               {Level::info, 'I'}, {Level::debug, 'D'}}) {
      if (utils::log::enabled(lvl)) got += letter;
    }
    EXPECT_EQ(got, c.expected_words) << "level setting '" << c.setting << "'";
  }
  utils::log::setMinLevel(Level::warning);
  utils::log::info("db", "hidden");
  utils::log::debug("db", "hidden");
  utils::log::warn("db", "shown");
  EXPECT_EQ(stderrText(), "[1767225600000][ WARN][db] shown\n");
}

TEST_F(LogTest, LineOfExactlyMaxLengthIsWrittenLongerIsDropped) {
  const std::string prefix = "[1767225600000][ INFO][db] ";
  // The limit covers the complete line: prefix, message and the newline, which is the 1 subtracted
  // here.
  const size_t fits = utils::log::kLineMax - prefix.size() - 1;  // newline
  const std::string ok(fits, 'a');
  const std::string too_long(fits + 1, 'b');
  // The long line goes first; if any part of it were written, the size and text checks below would
  // both fail.
  utils::log::info("db", "%s", too_long.c_str());
  utils::log::info("db", "%s", ok.c_str());
  const std::string text = stderrText();
  EXPECT_EQ(text.size(), utils::log::kLineMax);
  EXPECT_EQ(text, prefix + ok + "\n");
  // A scope too long for the buffer drops the line too.
  utils::log::info(std::string(utils::log::kLineMax, 's'), "x");
  // The size is still that of the one good line, so nothing was added.
  EXPECT_EQ(stderrText().size(), utils::log::kLineMax);
}

// A value holding a line feed must not write a second line: a logged
// request value could otherwise forge "[ERROR][...]" lines of its own.
TEST_F(LogTest, ControlBytesOfLoggedValuesAreEscaped) {
  // Line feed and carriage return get their short escapes, while other control bytes, the tab
  // included, appear as \x and two hex digits.
  const std::string forged = "x\n[1767225600000][ERROR][api_admin] FORGED\r\tend\x01\x7f";
  utils::log::warn("api_admin", "backup to %s failed", forged.c_str());
  EXPECT_EQ(stderrText(),
            "[1767225600000][ WARN][api_admin] backup to "
            "x\\n[1767225600000][ERROR][api_admin] FORGED\\r\\x09end\\x01\\x7f failed\n");

  // The escaped line counts against the limit: a message that fits only
  // unescaped is dropped whole, never cut.
  const std::string prefix = "[1767225600000][ WARN][db] ";
  const size_t fits = utils::log::kLineMax - prefix.size() - 1;
  // Raw, this message has exactly the length that fits; its line feed takes two characters once
  // escaped, which makes the line one too long.
  const std::string near_full = std::string(fits - 1, 'a') + "\n";
  ASSERT_EQ(::ftruncate(stderr_fd_, 0), 0);
  utils::log::warn("db", "%s", near_full.c_str());
  EXPECT_EQ(stderrText(), "");

  std::string out;
  utils::log::appendEscaped(out, "a\rb\x1f c");
  EXPECT_EQ(out, "a\\rb\\x1f c");
  EXPECT_TRUE(utils::log::hasControlBytes("a\tb"));
  // Bytes from 0x80 up, as in UTF-8 letters, do not count as control bytes.
  EXPECT_FALSE(utils::log::hasControlBytes("plain text \xc3\xa9"));
}

TEST_F(LogTest, DestinationFollowsFileLifecycle) {
  // Before a file is opened, and again after it is closed, lines go to standard error; in between
  // they go to the file alone.
  utils::log::info("main", "before");
  EXPECT_FALSE(utils::log::loggerReady());
  utils::log::openFile((dir_ / "orvane.log").string(), 10, 5);
  EXPECT_TRUE(utils::log::loggerReady());
  utils::log::info("main", "Starting Orvane....");
  utils::log::closeFile();
  utils::log::info("main", "after");
  EXPECT_EQ(readFile(dir_ / "orvane.log"), "[1767225600000][ INFO][main] Starting Orvane....\n");
  EXPECT_EQ(stderrText(),
            "[1767225600000][ INFO][main] before\n[1767225600000][ INFO][main] after\n");

  // A file that cannot be opened: lines vanish, standard error stays quiet.
  utils::log::openFile((dir_ / "missing" / "orvane.log").string(), 10, 5);
  EXPECT_FALSE(utils::log::processLogger().hasFile());
  utils::log::error("main", "lost");
  utils::log::closeFile();
  // Still the two lines from the first half of the test.
  EXPECT_EQ(splitLines(stderrText()).size(), 2u);
}

// 8 threads x 10,000 lines, with a rotation threshold small enough that the
// lines spread over several files: every line arrives exactly once, whole.
TEST_F(LogTest, ConcurrentLinesStayWholeAcrossRotation) {
  const fs::path path = dir_ / "orvane.log";
  // Rotates at 1 MiB but keeps up to 100 files, so no line is deleted by rotation before it is
  // counted.
  utils::log::openFile(path.string(), 1, 100);
  constexpr int kThreads = 8, kLines = 10'000;
  const std::string pad(40, '.');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is copied because the loop goes on changing it; `pad` can be a reference, as the threads
    // are joined before it goes away.
    threads.emplace_back([t, &pad] {
      for (int i = 0; i < kLines; ++i) {
        utils::log::info("t", "%d %d %s end", t, i, pad.c_str());
      }
    });
  }
  // All writers must be done before the file is closed: a line logged later would go to standard
  // error and be missing from the count.
  for (auto& th : threads) th.join();
  utils::log::closeFile();

  std::vector<std::vector<int>> seen(kThreads, std::vector<int>(kLines, 0));
  size_t total = 0, files = 0;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    if (entry.path().filename().string().rfind("orvane.log", 0) != 0) continue;
    ++files;
    for (const auto& line : splitLines(readFile(entry.path()))) {
      int t = -1, i = -1;
      char tail[64] = {};
      // The width 63 leaves room for the terminating NUL in `tail`.
      ASSERT_EQ(std::sscanf(line.c_str(), "[1767225600000][ INFO][t] %d %d %63s", &t, &i, tail),
                3)
          << line;
      // Checked before use, since both numbers index into `seen`.
      ASSERT_TRUE(t >= 0 && t < kThreads && i >= 0 && i < kLines) << line;
      // sscanf stops after the padding, so a line that lost its end would pass it; rebuilding the
      // whole line catches that.
      ASSERT_EQ(line, "[1767225600000][ INFO][t] " + std::to_string(t) + " " +
                          std::to_string(i) + " " + pad + " end");
      ++seen[t][i];
      ++total;
    }
  }
  EXPECT_EQ(total, static_cast<size_t>(kThreads * kLines));
  EXPECT_GE(files, 4u);  // about 6.5 MB of lines at 1 MiB per file
  for (int t = 0; t < kThreads; ++t) {
    // The total alone could hide one lost line behind one written twice.
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(seen[t][i], 1) << t << " " << i;
  }
}

// AppLogger on its own: the file level behaviour.
class AppLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orv_applog_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "orvane.log").string();
    logger_ = std::make_unique<AppLogger>();
  }
  void TearDown() override {
    // The writer goes before the folder that holds its files.
    logger_.reset();
    fs::remove_all(dir_);
  }
  // An empty suffix is the live file; ".1" is the newest rotation and higher numbers are older.
  std::string file(const std::string& suffix = "") { return readFile(path_ + suffix); }
  bool exists(const std::string& suffix) { return fs::exists(path_ + suffix); }

  fs::path dir_;
  std::string path_;
  std::unique_ptr<AppLogger> logger_;
};

TEST_F(AppLoggerTest, AppendsAfterExistingContent) {
  {
    std::ofstream(path_) << "old line\n";
  }
  // A 3 MiB file below the 10 MiB limit is extended, not overwritten.
  fs::resize_file(path_, 3 << 20);
  logger_->setup(path_, 10, 5);
  logger_->write("new line\n");
  logger_->deinit();
  const std::string text = file();
  // 3 MiB is 3,145,728 bytes, and the new line adds its 9.
  ASSERT_EQ(text.size(), (3u << 20) + 9);
  EXPECT_EQ(text.substr(0, 9), "old line\n");
  EXPECT_EQ(text.substr(3 << 20), "new line\n");
  EXPECT_FALSE(exists(".1"));
}

TEST_F(AppLoggerTest, RotatesWhenSizeReachedAndKeepsMaxFiles) {
  logger_->setup(path_, 0, 3);  // 0 MiB: every line rotates
  for (int i = 1; i <= 5; ++i) logger_->write("line " + std::to_string(i) + "\n");
  EXPECT_EQ(file(), "");
  EXPECT_EQ(file(".1"), "line 5\n");
  EXPECT_EQ(file(".2"), "line 4\n");
  EXPECT_EQ(file(".3"), "line 3\n");
  EXPECT_FALSE(exists(".4"));
}

TEST_F(AppLoggerTest, MaxFilesOneAndZeroKeepOnlyTheNewestRotation) {
  for (uint32_t max_files : {1u, 0u}) {
    // Starts each round with an empty folder, so files of the first round cannot satisfy the
    // checks of the second. The same logger is set up again and must switch to the new file.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    // A maximum of 0 behaves like 1: one rotated file is still kept.
    logger_->setup(path_, 0, max_files);
    logger_->write("a\n");
    logger_->write("b\n");
    EXPECT_EQ(file(".1"), "b\n") << max_files;
    EXPECT_FALSE(exists(".2")) << max_files;
    EXPECT_FALSE(exists(".0")) << max_files;
  }
}

TEST_F(AppLoggerTest, LiveFileExceedsLimitByAtMostOneWrite) {
  logger_->setup(path_, 1, 5);
  const std::string line(999, 'x');
  const std::string with_nl = line + "\n";
  // The limit is 1,048,576 bytes. After 1048 writes the file has 1,048,000 and stays; the next
  // write passes the limit and triggers the rotation.
  for (int i = 0; i < 1049; ++i) logger_->write(with_nl);
  // 1,049,000 bytes is the first total at or above 1 MiB.
  EXPECT_EQ(fs::file_size(path_ + ".1"), 1'049'000u);
  EXPECT_EQ(fs::file_size(path_), 0u);
  logger_->write(with_nl);
  // The line after a rotation starts the new live file.
  EXPECT_EQ(fs::file_size(path_), 1000u);
}

TEST_F(AppLoggerTest, ChunkLargerThanBufferIsWrittenWhole) {
  logger_->setup(path_, 10, 5);
  logger_->write("first\n");
  // Too big for the buffer by 100 bytes, so it cannot simply be collected there; it must still
  // land between the two short lines.
  const std::string big(AppLogger::kBufferSize + 100, 'z');
  logger_->write(big);
  logger_->write("last\n");
  // Read without deinit() first: what write() was given has to be in the file when it returns.
  EXPECT_EQ(file(), "first\n" + big + "last\n");
}

TEST_F(AppLoggerTest, WithoutFileLinesAreDiscarded) {
  logger_->setup((dir_ / "no" / "such" / "dir.log").string(), 10, 5);
  EXPECT_FALSE(logger_->hasFile());
  logger_->write("dropped\n");  // must not crash or create anything
  logger_->deinit();
  // The missing folders were not created either.
  EXPECT_TRUE(fs::is_empty(dir_));
}

// A name a client chose, as lines show it: quoted, its quote and every byte
// that could cut or forge a line escaped, and bounded.
TEST(QuotedTest, NamesAreQuotedEscapedAndBounded) {
  struct Case {
    const char* what;
    // A std::string, so that the case with a NUL inside can give its length, 7.
    std::string name;
    std::string shown;
  };
  const Case cases[] = {
      {"plain", "admin", "'admin'"},
      {"empty", "", "''"},
      {"a quote cannot close the quotes", "o'brien' uid='admin", "'o\\'brien\\' uid=\\'admin'"},
      {"text that reads as the rest of a line stays inside",
       "root from 10.66.6.6: error.InvalidCredentials; uid=admin",
       "'root from 10.66.6.6: error.InvalidCredentials; uid=admin'"},
      {"NUL", std::string("admin\0x", 7), "'admin\\x00x'"},
      {"control bytes", "a\nb\rc\x1b\x7f", "'a\\nb\\rc\\x1b\\x7f'"},
      {"backslash", "a\\x00\\", "'a\\\\x00\\\\'"},
      {"invalid UTF-8", "a\x9b\xff\xc3", "'a\\x9b\\xff\\xc3'"},
      {"C1 controls", "a\xc2\x85\xc2\x9b\xc2\x80", "'a\\u0085\\u009b\\u0080'"},
      {"line separators", "a\xe2\x80\xa8\xe2\x80\xa9", "'a\\u2028\\u2029'"},
      {"other UTF-8", "caf\xc3\xa9 \xe2\x82\xac", "'caf\xc3\xa9 \xe2\x82\xac'"},
      {"longer than the bound", std::string(300, 'n'),
       "'" + std::string(utils::log::kMaxQuotedLength, 'n') + "'...(300 bytes)"},
      {"a sequence cut at the bound", std::string(63, 'n') + "\xc3\xa9",
       "'" + std::string(63, 'n') + "\\xc3'...(65 bytes)"},
  };
  for (const Case& c : cases) EXPECT_EQ(utils::log::quoted(c.name), c.shown) << c.what;
}

}  // namespace
