/*
 * Checks the checkpoint record: its JSON text, saving it as the file CHECKPOINT in a folder, and
 * loading it back. Save writes CHECKPOINT.tmp and renames it, so the old record stays whole until
 * the new one takes its name, and load looks at the final name alone. A folder without a
 * checkpoint loads as the zero record, while a file that is there but damaged, too large or of the
 * wrong shape is an error.
 */
#include "db/src/durability/checkpoint.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "db/src/common/constants.h"
#include "db/tests/wal/temp_dir.h"

namespace {

using durability::checkpoint::CheckpointRecord;
using orv_test::readFile;
using orv_test::writeFile;
using utils::Error;

TEST(Checkpoint, TextIsExact) {
  struct Case {
    CheckpointRecord record;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{0, 0}, R"({"file_seq":0, "last_flushed_lsn":0})"},
      {{4, 1523}, R"({"file_seq":4, "last_flushed_lsn":1523})"},
      {{UINT64_MAX, UINT64_MAX},
       R"({"file_seq":18446744073709551615, "last_flushed_lsn":18446744073709551615})"},
  };
  for (const auto& c : cases) {
    // Compared as text, not parsed: the form is fixed, down to the single space after the comma.
    EXPECT_EQ(c.record.toText(), c.text);
    orv_test::TempDir dir;
    ASSERT_TRUE(c.record.save(dir.path()));
    EXPECT_EQ(readFile(dir.file("CHECKPOINT")), c.text);
    EXPECT_FALSE(std::filesystem::exists(dir.file("CHECKPOINT.tmp")));
    // UINT64_MAX must survive the way back; a reader going through double would round it to 2^64.
    auto back = CheckpointRecord::load(dir.path());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.record);
  }
  // One digit in each number gives 36 bytes; the largest value has 20 digits, so the two numbers
  // add 2 * 19 = 38 and make 74, the longest text without value-log ends.
  EXPECT_EQ(CheckpointRecord{}.toText().size(), 36u);
  EXPECT_EQ(cases[2].text.size(), 74u);

  // The write-ahead log's checkpoints also carry the value logs' durable
  // ends; names are written in order.
  const CheckpointRecord with_ends{4, 9, durability::checkpoint::VlogEnds{{"system.vlog", 511},
                                                                          {"0.vlog", 8123}}};
  // The ends were given with system.vlog first and the text has 0.vlog first, so equal records
  // give equal text whatever order they were built in.
  EXPECT_EQ(with_ends.toText(),
            R"({"file_seq":4, "last_flushed_lsn":9, "vlog_ends":{"0.vlog":8123, "system.vlog":511}})");
  orv_test::TempDir dir;
  ASSERT_TRUE(with_ends.save(dir.path()));
  auto back = CheckpointRecord::load(dir.path());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, with_ends);
  // A name that could leave the folder is never written.
  const CheckpointRecord bad{1, 1, durability::checkpoint::VlogEnds{{"../x.vlog", 1}}};
  EXPECT_EQ(bad.save(dir.path()).error(), Error::InvalidFormat);
}

TEST(Checkpoint, SaveReplacesAndLeavesNoTemporary) {
  orv_test::TempDir dir;
  // A leftover from a crash between write and rename is overwritten.
  writeFile(dir.file("CHECKPOINT.tmp"), "garbage that is longer than any checkpoint could be....");
  // The first save must get past the leftover temporary, the second must replace a CHECKPOINT that
  // exists.
  ASSERT_TRUE((CheckpointRecord{1, 2}.save(dir.path())));
  ASSERT_TRUE((CheckpointRecord{3, 4}.save(dir.path())));
  EXPECT_EQ(readFile(dir.file("CHECKPOINT")), R"({"file_seq":3, "last_flushed_lsn":4})");
  EXPECT_FALSE(std::filesystem::exists(dir.file("CHECKPOINT.tmp")));

  // A folder name of 4096 characters is beyond the path limits of Linux. Save reports an error,
  // but load gives the zero record, the same answer as for a folder without a checkpoint.
  const std::string long_dir = dir.path() + "/" + std::string(4096, 'd');
  auto too_long = CheckpointRecord{1, 1}.save(long_dir);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), Error::NoSpaceLeft);
  auto loaded = CheckpointRecord::load(long_dir);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, CheckpointRecord{});
}

TEST(Checkpoint, LoadTable) {
  const std::string valid = R"({"file_seq":2, "last_flushed_lsn":7})";
  // The limit counts file bytes, not JSON: the same valid record padded with spaces loads at
  // exactly the limit and is InvalidFormat one byte above it.
  const size_t kLimit = common::constants::kCheckpointMaxFileSize;
  struct Case {
    const char* name;
    std::optional<std::string> text;  // no file when absent
    std::optional<CheckpointRecord> want;
    // Looked at only when want is absent; cases that load leave it at the default.
    Error error = Error::InvalidJson;
  };
  // Member order and white space are free, but a name may appear only once, at the top level and
  // among the ends. Both numbers are required and vlog_ends is optional. A sign, a fraction or
  // quotes give InvalidNumber, and 2^64 gives Overflow. An array is InvalidJson as the whole text
  // but InvalidFormat as vlog_ends.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, CheckpointRecord{0, 0}},
      {"other order, no space", R"({"last_flushed_lsn":7,"file_seq":2})", CheckpointRecord{2, 7}},
      {"white space", " {\n\t\"file_seq\" : 2 ,\r\n \"last_flushed_lsn\":7 }\n",
       CheckpointRecord{2, 7}},
      {"padded to the limit", valid + std::string(kLimit - valid.size(), ' '),
       CheckpointRecord{2, 7}},
      {"a byte above the limit", valid + std::string(kLimit + 1 - valid.size(), ' '), std::nullopt,
       Error::InvalidFormat},
      {"value-log ends", R"({"file_seq":2, "last_flushed_lsn":7, "vlog_ends":{"0.vlog":63, "system.vlog":900}})",
       CheckpointRecord{2, 7, durability::checkpoint::VlogEnds{{"0.vlog", 63}, {"system.vlog", 900}}}},
      {"no value logs", R"({"vlog_ends":{}, "file_seq":2, "last_flushed_lsn":7})",
       CheckpointRecord{2, 7, durability::checkpoint::VlogEnds{}}},
      {"ends not an object", R"({"file_seq":2, "last_flushed_lsn":7, "vlog_ends":[1]})",
       std::nullopt, Error::InvalidFormat},
      {"an end not a number", R"({"file_seq":2, "last_flushed_lsn":7, "vlog_ends":{"0.vlog":"1"}})",
       std::nullopt, Error::InvalidNumber},
      {"a name with a slash", R"({"file_seq":2, "last_flushed_lsn":7, "vlog_ends":{"../0.vlog":1}})",
       std::nullopt, Error::InvalidFormat},
      {"a name twice", R"({"file_seq":2, "last_flushed_lsn":7, "vlog_ends":{"0.vlog":1, "0.vlog":2}})",
       std::nullopt, Error::DuplicateField},
      {"missing member", R"({"file_seq":2})", std::nullopt, Error::MissingField},
      {"unknown member", R"({"file_seq":2, "last_flushed_lsn":7, "x":1})", std::nullopt,
       Error::UnknownField},
      {"duplicate member", R"({"file_seq":2, "file_seq":3, "last_flushed_lsn":7})", std::nullopt,
       Error::DuplicateField},
      {"negative", R"({"file_seq":-1, "last_flushed_lsn":7})", std::nullopt, Error::InvalidNumber},
      {"fraction", R"({"file_seq":1.5, "last_flushed_lsn":7})", std::nullopt,
       Error::InvalidNumber},
      {"string", R"({"file_seq":"2", "last_flushed_lsn":7})", std::nullopt, Error::InvalidNumber},
      {"above 64 bits", R"({"file_seq":18446744073709551616, "last_flushed_lsn":7})",
       std::nullopt, Error::Overflow},
      {"not an object", "[2, 7]", std::nullopt, Error::InvalidJson},
      {"truncated", R"({"file_seq":2, "last_fl)", std::nullopt, Error::InvalidJson},
      {"empty", "", std::nullopt, Error::InvalidJson},
  };
  for (const auto& c : cases) {
    orv_test::TempDir dir;
    // A temporary file is never read.
    writeFile(dir.file("CHECKPOINT.tmp"), R"({"file_seq":9, "last_flushed_lsn":9})");
    // In the case without a CHECKPOINT the 9/9 temporary is the only file there, and the zero
    // record shows that it was left alone.
    if (c.text) writeFile(dir.file("CHECKPOINT"), *c.text);
    auto got = CheckpointRecord::load(dir.path());
    if (c.want) {
      ASSERT_TRUE(got) << c.name << ": " << utils::errorName(got.error());
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), c.error) << c.name << ": " << utils::errorName(got.error());
    }
  }
}

}  // namespace
