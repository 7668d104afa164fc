// The log viewer's windows and searches stay bounded however large the file,
// its lines or the limit asked for.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "wb/src/api/logs.h"
#include "wb/tests/core/harness_util.h"

namespace {

namespace fs = std::filesystem;

size_t countOf(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

class LogWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.ok());
    wb_.emplace(db_.port());
    ASSERT_TRUE(wb_->ok());
    ASSERT_TRUE(wb_->services().connectSystemDb("admin", wb_test::adminKey()).has_value());
    ASSERT_TRUE(wb_->services().loadDeployedServices().has_value());
    handler_.services = &wb_->services();
    auto dir = handler_.getServiceDir("systemdb");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    fs::create_directories(dir_);
  }

  void writeLog(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
  }

  std::string read(const std::string& file, std::optional<std::string> offset,
                   std::optional<std::string> limit, std::optional<std::string> q = {}) {
    model::requests::logs::LogsParams p;
    p.service = "systemdb";
    p.file = file;
    p.offset = std::move(offset);
    p.limit = std::move(limit);
    p.q = std::move(q);
    auto r = handler_.handle(p);
    EXPECT_TRUE(r);
    return r ? *r : std::string();
  }

  wb_test::SystemDb db_;
  std::optional<wb_test::InProcessWorkbench> wb_;
  api::logs::LogsApiHandler handler_;
  std::string dir_;
};

// A limit beyond the cap gives the cap's number of lines; total_lines still
// counts the whole file.
TEST_F(LogWindows, LimitIsCapped) {
  std::string text;
  for (int i = 1; i <= 6000; ++i) text += "line " + std::to_string(i) + "\n";
  writeLog("many.log", text);
  for (std::string limit : {"999999999999", "5001", "6000"}) {
    const std::string reply = read("many.log", "0", limit);
    EXPECT_EQ(countOf(reply, "\\n"), 5000u) << limit;
    EXPECT_NE(reply.find("\"total_lines\":6000"), std::string::npos) << limit;
    EXPECT_NE(reply.find("5000\\tline 5000\\n"), std::string::npos) << limit;
    EXPECT_EQ(reply.find("5001\\tline 5001"), std::string::npos) << limit;
  }
}

// Lines of 3 MiB: a window of all of them keeps what fits in the byte bound
// from the file's end (the last line), a line longer than the bound is cut,
// and a search stops at the bound.
TEST_F(LogWindows, RepliesHoldAtMostTheByteBound) {
  constexpr size_t kBound = 4 << 20;
  const std::string line(3 << 20, 'x');
  writeLog("wide.log", "a" + line + "\nb" + line + "\nc" + line + "\n" + std::string(5 << 20, 'y'));
  const std::string window = read("wide.log", "0", "10");
  EXPECT_NE(window.find("\"total_lines\":4"), std::string::npos);
  EXPECT_EQ(countOf(window, "\\t"), 1u);
  EXPECT_NE(window.find("\"4\\tyyy"), std::string::npos);
  EXPECT_LE(window.size(), kBound + 100);
  const std::string first = read("wide.log", "0", "3");
  EXPECT_EQ(countOf(first, "\\t"), 1u);
  EXPECT_NE(first.find("\"3\\tcxx"), std::string::npos);

  const std::string found = read("wide.log", std::nullopt, std::nullopt, "xxx");
  EXPECT_NE(found.find("\"1\\taxx"), std::string::npos);
  EXPECT_EQ(countOf(found, "\\t"), 1u);
  EXPECT_LE(found.size(), kBound + 100);
}

}  // namespace
