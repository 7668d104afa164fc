/*
 * Checks the text form of the sequences file and the limits on it. The first tests work in memory:
 * formatFile turns a map into lines, parseFile reads them back or refuses the text with an error
 * and a reason, and isValidName says which names may be used. The size test ties these to roomOf,
 * which counts the room a set of sequences needs against kMaxFileSize. The last two tests go
 * through a real folder, where writeFile and loadFile take the folder's path and use
 * _sequences.dat inside it.
 */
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
  // The longest value there is: a sign and 19 digits, 20 characters.
  EXPECT_EQ(seq::formatFile({{"min", INT64_MIN}}), std::string("min\t-9223372036854775808\n"));
}

TEST(SequencesFileTest, LineLongerThan512BytesIsLeftOut) {
  // name + TAB + "1" + LF: 509 bytes of name give 512, 510 give 513.
  const std::string fits(509, 'n');
  const std::string too_long(510, 'm');
  const std::string text = seq::formatFile({{fits, 1}, {too_long, 1}});
  // The long line is dropped whole, not cut, and the rest is still written. Both names exceed the
  // 256 bytes isValidName allows, so the formatter goes by line length alone.
  EXPECT_EQ(text, fits + "\t1\n");
}

TEST(SequencesFileTest, ReaderTakesWellFormedLinesAndRefusesAnyOther) {
  struct Case {
    const char* name;
    std::string content;
    seq::SequenceMap want;  // for content the reader takes
    // Also selects the branch below: nullptr means the content must be accepted.
    const char* why;        // for content it refuses
  };
  // Lines count from 1, and an empty one is refused, not skipped. The overflow case is INT64_MAX
  // plus one. A last line without LF is refused although "4" is a number, since a longer value
  // such as 42 could have been cut there.
  const Case cases[] = {
      {"later line wins", "x\t5\nx\t7\n", {{"x", 7}}, nullptr},
      {"signs", "p\t+8\nm\t-8\n", {{"p", 8}, {"m", -8}}, nullptr},
      {"extremes", "hi\t9223372036854775807\nlo\t-9223372036854775808\n",
       {{"hi", INT64_MAX}, {"lo", INT64_MIN}}, nullptr},
      {"empty name", "\t6\n", {{"", 6}}, nullptr},
      {"CR inside a name", "a\rb\t2\n", {{"a\rb", 2}}, nullptr},
      {"empty file", "", {}, nullptr},
      {"empty line", "x\t5\n\nx\t7\n", {}, "line 2 is not"},
      {"no tab", "x\t5\nno tab here\n", {}, "line 2 is not"},
      {"carriage return after the value", "y\t12\r\n", {}, "line 1 is not"},
      {"double sign", "bad\t+-8\n", {}, "line 1 is not"},
      {"junk after digits", "a\t1x\n", {}, "line 1 is not"},
      {"no value", "b\t\n", {}, "line 1 is not"},
      {"overflow", "big\t9223372036854775808\n", {}, "line 1 is not"},
      {"second tab", "n\t1\t2\n", {}, "line 1 is not"},
      {"name too long", std::string(257, 'n') + "\t1\n", {}, "line 1 is not"},
      {"cut short", "a\t1\ntail\t4", {}, "line 2 has no LF"},
  };
  for (const Case& c : cases) {
    seq::SequenceMap got;
    std::string why;
    auto parsed = seq::parseFile(c.content, got, why);
    if (c.why == nullptr) {
      EXPECT_TRUE(parsed) << c.name << ": " << why;
      EXPECT_EQ(got, c.want) << c.name;
    } else {
      ASSERT_FALSE(parsed) << c.name;
      EXPECT_EQ(parsed.error(), utils::Error::InvalidFormat) << c.name;
      // Only the start of the reason is compared, so its remaining words may change.
      EXPECT_TRUE(why.starts_with(c.why)) << c.name << ": " << why;
    }
  }
}

TEST(SequencesFileTest, AFileFilledToItsRoomIsReadBackWhole) {
  // The most sequences of the longest names the room admits, every value
  // at its longest: the file the writer can make at its largest.
  const size_t count = seq::kMaxFileSize / seq::roomOf(std::string(seq::kMaxNameLength, 'n'));
  seq::SequenceMap full;
  for (size_t i = 0; i < count; ++i) {
    std::string name = std::to_string(i);
    // Padding with a letter keeps the names distinct: 7 and 77 become "7nn..." and "77n...".
    name.resize(seq::kMaxNameLength, 'n');
    full.emplace(std::move(name), INT64_MIN);
  }
  // The division above rounds down, so this many names fit and one more does not.
  ASSERT_LE(seq::roomOf(full), seq::kMaxFileSize);
  const std::string text = seq::formatFile(full);
  EXPECT_LE(text.size(), seq::kMaxFileSize);
  seq::SequenceMap loaded;
  std::string why;
  ASSERT_TRUE(seq::parseFile(text, loaded, why)) << why;
  EXPECT_EQ(loaded, full);

  // One sequence more than the room holds is content no writer makes: a
  // file that could not hold its values at their longest is refused.
  const std::string one_more = text + std::string(seq::kMaxNameLength, 'x') + "\t1\n";
  loaded.clear();
  auto refused = seq::parseFile(one_more, loaded, why);
  ASSERT_FALSE(refused);
  EXPECT_NE(why.find(std::to_string(seq::kMaxFileSize)), std::string::npos) << why;
}

TEST(SequencesFileTest, NamesMustFitTheRecordAndHoldNoSeparator) {
  EXPECT_TRUE(seq::isValidName("orders"));
  EXPECT_TRUE(seq::isValidName(""));
  EXPECT_TRUE(seq::isValidName(std::string(256, 'a')));
  EXPECT_FALSE(seq::isValidName(std::string(257, 'a')));
  // Tab and LF delimit a record, so a name holding either could not be read back as itself.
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

  const seq::SequenceMap map = {{"orders", 15}, {"inv", -4}, {std::string(256, 'q'), 1}};
  ASSERT_TRUE(seq::writeFile(dir.path(), map));
  EXPECT_FALSE(std::filesystem::exists(dir.file("_sequences.dat.tmp")));

  seq::SequenceMap loaded;
  std::string why;
  auto read = seq::loadFile(dir.path(), loaded, why);
  ASSERT_TRUE(read) << why;
  EXPECT_TRUE(*read);
  // Equality also shows that the file was replaced, not merged: "old" is gone.
  EXPECT_EQ(loaded, map);
}

TEST(SequencesFileTest, MissingFileLoadsNothingAndAnUnreadableOneFails) {
  TempDir dir;
  seq::SequenceMap loaded;
  std::string why;
  auto missing = seq::loadFile(dir.path(), loaded, why);
  ASSERT_TRUE(missing);
  // The outer result says whether loading worked, the inner bool whether there was a file. A
  // missing file is therefore a success holding false.
  EXPECT_FALSE(*missing);
  EXPECT_TRUE(loaded.empty());

  // Larger than the reader takes: refused before it is read.
  writeFile(dir.file("_sequences.dat"), "a\t1\n" + std::string(seq::kMaxFileSize, 'x'));
  auto large = seq::loadFile(dir.path(), loaded, why);
  ASSERT_FALSE(large);
  // The content is four bytes over the limit. This error, not the parser's InvalidFormat, shows
  // that the size was what refused it.
  EXPECT_EQ(large.error(), utils::Error::ValueTooLarge);
  EXPECT_EQ(why, "it is larger than " + std::to_string(seq::kMaxFileSize) + " bytes");

  // A folder in its place cannot be read at all.
  std::filesystem::remove(dir.file("_sequences.dat"));
  std::filesystem::create_directory(dir.file("_sequences.dat"));
  // Still holds the size message from the load above; cleared so that the last check proves this
  // call gave its own reason.
  why.clear();
  EXPECT_FALSE(seq::loadFile(dir.path(), loaded, why));
  EXPECT_FALSE(why.empty());
}

}  // namespace
