// The identity floors file: what it holds reads back exactly, anything
// else is refused, and a file start-up cannot read stops it and is kept.

#include "db/src/engine/id_floors.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "db/tests/engine/engine_util.h"

namespace engine_test {
namespace {

using engine::id_floors::Floors;
using utils::coding::u128;

TEST(IdFloorsFileTest, WhatIsWrittenReadsBack) {
  const Floors cases[] = {
      {.next_store_id = 0, .key_time = 0},
      {.next_store_id = 103, .key_time = (u128{1'700'000'000'000'000'000} << 16) | 42},
      {.next_store_id = 65536, .key_time = (u128{1} << 96) - 1},
  };
  for (const Floors& f : cases) {
    std::string why;
    auto back = engine::id_floors::parse(engine::id_floors::format(f), why);
    ASSERT_TRUE(back) << why;
    EXPECT_TRUE(*back == f) << engine::id_floors::format(f);
  }
}

TEST(IdFloorsFileTest, AnythingElseIsRefused) {
  const char* cases[] = {
      "",
      "next_store_id 5\n",
      "next_store_id 5\nkey_time 7",               // no LF at the end
      "next_store_id 5\nkey_time 7\nextra\n",
      "key_time 7\nnext_store_id 5\n",             // lines swapped
      "next_store_id 05\nkey_time 7\n",            // leading zero
      "next_store_id -5\nkey_time 7\n",
      "next_store_id 65537\nkey_time 7\n",         // past every store id
      "next_store_id 5\nkey_time 79228162514264337593543950336\n",  // 2^96
      "next_store_id 5\nkey_time \n",
      "next_store_id  5\nkey_time 7\n",
      "next_store_id 5\r\nkey_time 7\r\n",
  };
  for (const char* text : cases) {
    std::string why;
    auto parsed = engine::id_floors::parse(text, why);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), utils::Error::InvalidFormat) << text;
    EXPECT_FALSE(why.empty()) << text;
  }
}

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The floors are written as the server runs; a file damaged since stops
// the next start, naming it, and is left as it was for the operator.
TEST(IdFloorsFileTest, AFileStartUpCannotReadStopsItAndIsKept) {
  EngineHarness h;
  ASSERT_TRUE(h.open());
  postMany(h.engine(), "orders", 50);
  h.close();
  const std::string path = h.dir() + "/" + std::string(engine::id_floors::kFileName);
  std::string why;
  auto written = engine::id_floors::parse(fileText(path), why);
  ASSERT_TRUE(written) << why;
  EXPECT_GT(written->next_store_id, 0u);
  EXPECT_GT(written->key_time, 0u);

  const std::string damaged = "next_store_id 1x\nkey_time 7\n";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << damaged;
  LogCapture log;
  EXPECT_FALSE(h.open());
  EXPECT_FALSE(log.matching("Cannot read the identity floors file").empty());
  EXPECT_EQ(fileText(path), damaged);
}

// What a crash or another program left at the temporary name never stops
// a save nor shapes the file: a link there is replaced, not written
// through, and a leftover file's mode is not kept.
TEST(IdFloorsFileTest, ALeftoverAtTheTemporaryNameIsReplaced) {
  namespace fs = std::filesystem;
  enum class Leftover : uint8_t { link, dangling_link, open_file };
  const struct {
    const char* what;
    Leftover leftover;
  } cases[] = {
      {"a link to another file", Leftover::link},
      {"a link to nothing", Leftover::dangling_link},
      {"a file anyone may write", Leftover::open_file},
  };
  const Floors floors{.next_store_id = 9, .key_time = 12345};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = fs::path(::testing::TempDir()) / "id_floors_leftover";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path tmp = dir / std::string(engine::id_floors::kTmpFileName);
    const fs::path elsewhere = dir / "elsewhere";
    std::ofstream(elsewhere) << "kept\n";
    switch (c.leftover) {
      case Leftover::link: fs::create_symlink(elsewhere, tmp); break;
      case Leftover::dangling_link: fs::create_symlink(dir / "nothing", tmp); break;
      case Leftover::open_file:
        std::ofstream(tmp) << "stale stale stale stale stale\n";
        fs::permissions(tmp, fs::perms::all);
        break;
    }
    ASSERT_TRUE(engine::id_floors::save(dir.string(), floors));
    const fs::path saved = dir / std::string(engine::id_floors::kFileName);
    EXPECT_FALSE(fs::is_symlink(saved));
    EXPECT_EQ(fileText(saved.string()), engine::id_floors::format(floors));
    EXPECT_EQ(fs::status(saved).permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none);
    EXPECT_EQ(fileText(elsewhere.string()), "kept\n");
    EXPECT_FALSE(fs::exists(dir / "nothing"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace engine_test
