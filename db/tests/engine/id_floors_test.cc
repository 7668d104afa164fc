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

}  // namespace
}  // namespace engine_test
