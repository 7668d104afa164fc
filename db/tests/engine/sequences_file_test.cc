#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "db/src/engine/sequences.h"
#include "db/tests/wal/temp_dir.h"

namespace {

namespace seq = engine::sequences;
using orv_test::readFile;
using orv_test::TempDir;
using orv_test::writeFile;

TEST(SequencesFileTest, LinesAreNameTabDecimalLf) {
  EXPECT_EQ(seq::formatFile({{"a", 42}}), std::string("a\t42\n"));
  EXPECT_EQ(seq::formatFile({{"neg", -1}}), std::string("neg\t-1\n"));
  EXPECT_EQ(seq::formatFile({{"z", 0}}), std::string("z\t0\n"));
  EXPECT_EQ(seq::formatFile({{"min", INT64_MIN}}), std::string("min\t-9223372036854775808\n"));
}

TEST(SequencesFileTest, LineLongerThan512BytesIsLeftOut) {
  // name + TAB + "1" + LF: 509 bytes of name give 512, 510 give 513.
  const std::string fits(509, 'n');
  const std::string too_long(510, 'm');
  const std::string text = seq::formatFile({{fits, 1}, {too_long, 1}});
  EXPECT_EQ(text, fits + "\t1\n");
}

TEST(SequencesFileTest, ReaderSkipsMalformedLinesAndKeepsTheLastValue) {
  struct Case {
    const char* name;
    std::string content;
    seq::SequenceMap want;
  };
  const Case cases[] = {
      {"later line wins", std::string("x\t5\n\nno tab here\nx\t7\n"), {{"x", 7}}},
      {"carriage return invalidates", std::string("y\t12\r\nz\t3\n"), {{"z", 3}}},
      {"signs", std::string("p\t+8\nm\t-8\nbad\t+-8\nbad2\t--8\n"), {{"p", 8}, {"m", -8}}},
      {"junk after digits", std::string("a\t1x\nb\t\nc\t 1\n"), {}},
      {"overflow", std::string("big\t9223372036854775808\nok\t9223372036854775807\n"),
       {{"ok", INT64_MAX}}},
      {"last line without LF", std::string("tail\t4"), {{"tail", 4}}},
      {"name up to the first tab", std::string("n\t1\t2\nk\t9\n"), {{"k", 9}}},
      {"empty name", std::string("\t6\n"), {{"", 6}}},
  };
  for (const Case& c : cases) {
    seq::SequenceMap got;
    seq::parseFile(c.content, got);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(SequencesFileTest, NamesMustFitTheRecordAndHoldNoSeparator) {
  EXPECT_TRUE(seq::isValidName("orders"));
  EXPECT_TRUE(seq::isValidName(""));
  EXPECT_TRUE(seq::isValidName(std::string(256, 'a')));
  EXPECT_FALSE(seq::isValidName(std::string(257, 'a')));
  EXPECT_FALSE(seq::isValidName("a\tb"));
  EXPECT_FALSE(seq::isValidName("a\nb"));
}

TEST(SequencesFileTest, WriteReplacesTheFileAndLoadReadsItBack) {
  TempDir dir;
  const std::string path = dir.file("_sequences.dat");

  // An empty map leaves an existing file alone.
  writeFile(path, "old\t3\n");
  ASSERT_TRUE(seq::writeFile(dir.path(), {}));
  EXPECT_EQ(readFile(path), "old\t3\n");

  const seq::SequenceMap map = {{"orders", 15}, {"inv", -4}, {std::string(300, 'q'), 1}};
  ASSERT_TRUE(seq::writeFile(dir.path(), map));
  EXPECT_FALSE(std::filesystem::exists(dir.file("_sequences.dat.tmp")));

  seq::SequenceMap loaded;
  EXPECT_TRUE(seq::loadFile(dir.path(), loaded));
  EXPECT_EQ(loaded, map);
}

TEST(SequencesFileTest, MissingOrOversizedFileLoadsNothing) {
  TempDir dir;
  seq::SequenceMap loaded;
  EXPECT_FALSE(seq::loadFile(dir.path(), loaded));
  EXPECT_TRUE(loaded.empty());

  writeFile(dir.file("_sequences.dat"), "a\t1\n" + std::string(seq::kMaxFileSize, '\n'));
  EXPECT_FALSE(seq::loadFile(dir.path(), loaded));
  EXPECT_TRUE(loaded.empty());
}

}  // namespace
