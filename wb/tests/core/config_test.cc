/*
 * Checks which settings WbConfig makes of configuration text, mostly by parsing short literals and
 * comparing fields. The cases cover defaults, port number syntax, how section headers and
 * indentation decide where a key belongs, and the trimming of quotes and carriage returns. Paths
 * derived from HOME are checked through the getters, which needs the process environment changed
 * and then put back.
 */
#include "wb/src/tasks/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace {

using tasks::config::WbConfig;

TEST(WbConfig, EmptyOrCommentOnlyFileGivesTheDefaults) {
  for (const char* text : {"", "# only a comment\n\n   # another\n"}) {
    WbConfig c = WbConfig::parse(text);
    EXPECT_EQ(c.listen_port, 2368);
    EXPECT_EQ(c.listen_host, "127.0.0.1");
    EXPECT_EQ(c.role, "standalone");
    EXPECT_EQ(c.system_db.host, "127.0.0.1");
    EXPECT_EQ(c.system_db.port, 23469);
    EXPECT_EQ(c.system_db.query_port, 23470);
    EXPECT_EQ(c.logging.max_size_mb, 10u);
    EXPECT_EQ(c.logging.max_files, 5u);
    EXPECT_FALSE(c.query.has_value());
  }
}

TEST(WbConfig, MissingFileGivesTheDefaults) {
  // An unreadable path is not an error to the caller: it gets a usable configuration.
  WbConfig c = WbConfig::loadFile("/nonexistent/dir/config.yaml");
  EXPECT_EQ(c.listen_port, 2368);
}

// Quotes, a plus sign and single underscores between digits are accepted, so 2_400 reads as 2400.
// A leading, trailing or doubled underscore is not. 70000 exceeds the 16-bit maximum of 65535 and
// gives the default 2368 instead of wrapping to 4464.
TEST(WbConfig, ListenPortValues) {
  struct Case {
    const char* value;
    uint16_t port;
  } cases[] = {{"8080", 8080},   {"\"8080\"", 8080}, {"2_400", 2400}, {"70000", 2368},
               {"letters", 2368}, {"+9000", 9000},   {"-0", 0},       {"-1", 2368},
               {"_24", 2368},     {"24_", 2368},     {"2__4", 2368}};
  for (const Case& c : cases) {
    WbConfig cfg = WbConfig::parse(std::string("listen_port: ") + c.value + "\n");
    EXPECT_EQ(cfg.listen_port, c.port) << c.value;
  }
  // A bad later value resets an earlier good one to the default.
  EXPECT_EQ(WbConfig::parse("listen_port: 9000\nlisten_port: nope\n").listen_port, 2368);
}

TEST(WbConfig, SectionsAndIndentation) {
  const char* text =
      "role: query\n"
      "port: 1111\n"  // top-level port: ignored
      "system_db:\n"
      "  host: 10.0.0.5\n"
      "  port: 4000\n"
      "  listen_port: 9999\n"  // not a system_db key
      "logging:\n"
      "\tpath: /tmp/x.log # kept whole\n"
      "  max_files: 9\n"
      "data_dir: C:/data\n"
      "  level: debug\n"  // after a top-level line: no section
      "orvane_bin:\n"     // no value: changes nothing, not even the section
      "query:\n"
      "  address: 10.0.0.9\n"
      "  port: 2400\r\n";
  // The indented listen_port under system_db must not leak to the top level, so 2368 stays. The
  // tab-indented path still belongs to logging, but level follows the top-level data_dir, so it
  // stays info.
  WbConfig c = WbConfig::parse(text);
  EXPECT_EQ(c.role, "query");
  EXPECT_EQ(c.system_db.host, "10.0.0.5");
  EXPECT_EQ(c.system_db.port, 4000);
  EXPECT_EQ(c.listen_port, 2368);
  EXPECT_EQ(c.logging.path, "/tmp/x.log # kept whole");
  EXPECT_EQ(c.logging.max_files, 9u);
  EXPECT_EQ(c.logging.level, "info");
  EXPECT_EQ(c.data_dir, "C:/data");
  ASSERT_TRUE(c.query.has_value());
  EXPECT_EQ(c.getQueryNodeUrl(), "http://10.0.0.9:2400");
}

TEST(WbConfig, KeyLineWithoutValueKeepsTheSection) {
  // The bare role line stands between the header and its key, yet 7 still reaches logging.
  WbConfig c = WbConfig::parse("logging:\nrole:\n  max_files: 7\n");
  EXPECT_EQ(c.logging.max_files, 7u);
}

TEST(WbConfig, QuerySectionRules) {
  // A header followed by a comment is not a header.
  EXPECT_FALSE(WbConfig::parse("query: # paired node\n  address: 1.2.3.4\n").query);
  // Any key line creates the record; without an address there is no URL.
  WbConfig c = WbConfig::parse("query:\n  other: x\n");
  ASSERT_TRUE(c.query.has_value());
  EXPECT_EQ(c.query->port, 2369);
  EXPECT_FALSE(c.getQueryNodeUrl().has_value());
}

TEST(WbConfig, QuotesAreTrimmedAndCarriageReturnsIgnored) {
  // The quotes need not balance: two before the word and one after it all go, along with the
  // trailing space.
  WbConfig c = WbConfig::parse("role: \"\"query\" \r\nlisten_host: \"0.0.0.0\"\r\n");
  EXPECT_EQ(c.role, "query");
  EXPECT_EQ(c.listen_host, "0.0.0.0");
}

TEST(WbConfig, HomeDirectoryDefaults) {
  const char* old = ::getenv("HOME");
  // Copied because the setenv calls below may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  ::setenv("HOME", "", 1);
  WbConfig c = WbConfig::parse("");
  EXPECT_EQ(c.getDataDir(), "/.orvane/command");
  EXPECT_EQ(c.getOrvaneBin(), "/.orvane/bin/orvane");
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(WbConfig::parse("").getDataDir(), "/home/u/.orvane/command");
  EXPECT_EQ(WbConfig::parse("data_dir: /d\n").getDataDir(), "/d");
  // HOME is shared by the whole process, so later tests need it back; if it was unset it is
  // removed, not left empty.
  if (old) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

}  // namespace
