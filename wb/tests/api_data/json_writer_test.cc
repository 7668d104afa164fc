/*
 * Pins the exact text that the JSON writer produces, from single strings and numbers up to whole
 * records passed to `serialize`. Records are compared as literal text, so member order, spacing
 * and the choice of which members appear are all part of what is checked. Reordering or renaming a
 * serialized member therefore breaks these expectations.
 */
#include "wb/src/api/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lib/utils/json.h"
#include "wb/src/api/health.h"
#include "wb/src/model/responses.h"
#include "wb/src/model/types.h"

namespace {

// The quotes around the result come from `writeString` itself, so an empty input gives two quote
// characters, not an empty string.
std::string str(std::string_view s) {
  std::string out;
  api::json::writeString(out, s);
  return out;
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    // Held as `std::string` so that the control-byte case can carry a NUL with an explicit length
    // of 4; a plain literal would end at its first byte. Malformed UTF-8 is replaced byte by byte:
    // the three-byte surrogate yields three U+FFFD.
    std::string in;
    std::string out;
  } cases[] = {
      {"plain / text \x7f", "\"plain / text \x7f\""},
      {"q\"b\\t\tn\nr\r", R"("q\"b\\t\tn\nr\r")"},
      {std::string("\x00\x08\x0c\x1f", 4), R"("\u0000\u0008\u000c\u001f")"},
      {"\xC3\xA9", "\"\xC3\xA9\""},                      // UTF-8 passes through
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},      // four-byte sequence
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},            // invalid byte -> U+FFFD
      {"\xC3", "\"\xEF\xBF\xBD\""},                      // truncated sequence
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
      {"", "\"\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(str(c.in), c.out);
    // Whatever the input, the output is valid JSON.
    EXPECT_TRUE(utils::json::parse(str(c.in)).has_value()) << c.out;
  }
}

TEST(JsonWriter, Numbers) {
  std::string out;
  api::json::writeInt(out, std::numeric_limits<int64_t>::min());
  // The separator also shows that the writers append: the second number must land after the first
  // without clearing it.
  out.push_back(' ');
  api::json::writeUint(out, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(out, "-9223372036854775808 18446744073709551615");

  // Values are rounded, not cut, to two decimals: 99.999 becomes 100.00. The huge 1e30 comes out
  // as a bare 0, and NaN and infinity as null, since JSON has no form for them.
  struct Case {
    double v;
    const char* text;
  } cases[] = {{0, "0.00"},           {1.0, "1.00"},   {12.5, "12.50"},
               {3.14159, "3.14"},     {99.999, "100.00"}, {-2.5, "-2.50"},
               {1e30, "0"},           {NAN, "null"},   {INFINITY, "null"}};
  for (const Case& c : cases) {
    std::string t;
    api::json::writeFixed2(t, c.v);
    EXPECT_EQ(t, c.text) << c.v;
  }
}

TEST(JsonWriter, RecordsKeepDeclarationOrderAndDropAbsentOptionals) {
  model::responses::schedule::ScheduleActionResponse ok;
  ok.success = true;
  EXPECT_EQ(api::json::serialize(ok), R"({"success":true})");
  model::responses::schedule::ScheduleActionResponse no;
  no.error = "Action is required";
  EXPECT_EQ(api::json::serialize(no), R"({"success":false,"error":"Action is required"})");

  model::responses::query::QueryResponse q;
  q.success = true;
  // The payload is itself JSON text but is sent as a string, so its inner quotes are escaped and
  // no nested array appears.
  q.data = R"([{"a":1}])";
  EXPECT_EQ(api::json::serialize(q), R"({"success":true,"data":"[{\"a\":1}]"})");

  api::health::HealthResponse h{true, "connected", "query", std::nullopt};
  EXPECT_EQ(api::json::serialize(h), R"({"ready":true,"systemdb":"connected","role":"query"})");
  h = {false, "unreachable", "query", "Timeout"};
  EXPECT_EQ(api::json::serialize(h),
            R"({"ready":false,"systemdb":"unreachable","role":"query","error":"Timeout"})");

  // Only unset optionals vanish: a false flag and an empty role are still written.
  model::responses::system_db::SystemDbConnectResponse c;
  EXPECT_EQ(api::json::serialize(c), R"({"success":false,"role":""})");

  std::vector<model::types::DbStatus> empty;
  EXPECT_EQ(api::json::serialize(empty), "[]");
}

TEST(JsonWriter, ServiceStatusRows) {
  model::types::ServiceStatus s;
  s.name = "shop.db.command";
  s.service_type = "standalone";
  s.status = "running";
  s.port = 24000;
  s.pid = -1;
  s.cpu_percent = 12.5;
  s.app = "shop";
  // The admin key is left out unless a row carries one.
  EXPECT_EQ(api::json::serialize(s),
            R"({"name":"shop.db.command","description":"","admin_uid":"",)"
            R"("service_type":"standalone","status":"running","port":24000,"pid":-1,)"
            R"("cpu_percent":12.50,"rss_mb":0.00,"app":"shop","wasm_port":0})");
  // Set before `front_error` yet written after it, as output order doesn't follow assignment
  // order.
  s.replica = model::types::ReplicaStatus{"running", 24001};
  s.wasm_port = 3001;
  s.front_error = "port 3001: Address already in use";
  const std::string with = api::json::serialize(s);
  EXPECT_TRUE(with.ends_with(R"("app":"shop","wasm_port":3001,"front_error":"port 3001: Address )"
                             R"(already in use","replica":{"status":"running","port":24001}})"))
      << with;
}

TEST(JsonWriter, StoreRows) {
  // No status is given here, so the expected "ready" is the member's default.
  model::types::IndexInfo i{"users.by_email", "email", "U32", true, "by_email", std::nullopt};
  model::types::StoreInfo st{"users", "ok", "users", std::nullopt, {i}};
  EXPECT_EQ(api::json::serialize(st),
            R"({"ns":"users","status":"ok","short":"users","indexes":[{"ns":"users.by_email",)"
            R"("field":"email","field_type":"U32","unique":true,"short":"by_email",)"
            R"("status":"ready"}]})");
}

}  // namespace
