// Long and large requests of a read-only user against the real server: an
// aggregation's work grows in proportion to its size, a request stops when
// its client goes or the server stops (SIGTERM ends the server within
// seconds whatever runs, keeping every acknowledged write), and a query
// whose parsed form would pass the request's limit is refused with the
// memory it may take bounded.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "db/tests/wire/server_process_util.h"
#include "db/tests/wire/wire_client_util.h"
#include "lib/bson/document.h"
#include "lib/proto/operation.h"
#include "lib/utils/tests/wait.h"

// Named: the test programs are built as unity sources, where the file-local
// names of the other tests are in scope too.
namespace long_request_test {

namespace op = proto::operation;
namespace aop = proto::protoa::operation;
using wire_test::ServerProcess;
using wire_test::ServerSettings;
using wire_test::WireClient;

constexpr const char* kReader = "reader";

// A server with an admin session and a read-only user.
class LongRequestTest : public ::testing::Test {
 protected:
  // Starts the server with `s` (freeing memory at once: `measured`), logs
  // the admin in and creates the read-only user.
  void start(const ServerSettings& s = {}, bool measured = false) {
    server_.writeConfig(s);
    ASSERT_TRUE(measured ? server_.startFreeingAtOnce() : server_.start());
    auto c = WireClient::connect(server_.port());
    ASSERT_TRUE(c && c->loginAdmin());
    const std::string user = wire_test::userPayload(kReader, 2);
    auto r = c->call(op::Create{op::DocType::User, "", user, false, std::nullopt});
    ASSERT_TRUE(r && r->status == op::Status::ok && r->data);
    reader_key_ = *r->data;
    admin_ = std::move(*c);
  }

  // A connection logged in as the read-only user, or nothing.
  std::optional<WireClient> reader() const {
    auto c = WireClient::connect(server_.port());
    if (!c) return std::nullopt;
    auto r = c->login(kReader, reader_key_);
    if (!r || r->status != op::Status::ok) return std::nullopt;
    return std::move(*c);
  }

  ServerProcess server_;
  std::optional<WireClient> admin_;
  std::string reader_key_;
};

// Stores `docs` in `store` in batches; false on the first failure.
bool storeAll(WireClient& admin, std::string_view store, const std::vector<std::string>& docs) {
  constexpr size_t kBatch = 5000;
  for (size_t i = 0; i < docs.size(); i += kBatch) {
    std::vector<std::string_view> views(docs.begin() + i,
                                        docs.begin() + std::min(docs.size(), i + kBatch));
    auto r = admin.call(op::BatchInsert{store, views});
    if (!r || r->status != op::Status::ok) return false;
  }
  return true;
}

// {"aggregate": {"a0": {"$sum": "f0"}, ...}} with `n` entries.
std::string sumEntries(int n) {
  std::string q = R"({"aggregate":{)";
  for (int i = 0; i < n; ++i) {
    if (i > 0) q += ',';
    q += "\"a" + std::to_string(i) + R"(":{"$sum":"f)" + std::to_string(i) + "\"}";
  }
  return q + "}}";
}

// A document with the int32 fields f0 = 0 ... f(n-1) = n - 1.
std::string fieldsDoc(int n) {
  bson::document::BsonDocument doc;
  for (int i = 0; i < n; ++i) (void)doc.putInt32("f" + std::to_string(i), i);
  return doc.release();
}

// The integer `name` of a reply's document ("total_groups" of an
// aggregation, "count" of a count), or -1.
int64_t replyNumber(const wire_test::WireReply& r, std::string_view name) {
  if (r.status != op::Status::ok || !r.data) return -1;
  auto doc = bson::document::BsonDocument::init(*r.data);
  if (!doc) return -1;
  auto n = doc->getInt64(name);
  return n && *n ? **n : -1;
}

// An aggregation of N entries over a document of N fields, each entry
// reading its own field: the server's processor time for the request grows
// about as N does (four times N, about four times the time), not as its
// square. The time is the server's own, so a loaded machine stretches both
// sizes alike.
TEST_F(LongRequestTest, AggregationCostGrowsWithItsSize) {
  ASSERT_NO_FATAL_FAILURE(start());
  constexpr int kSmall = 4000;
  constexpr int kLarge = 4 * kSmall;
  for (int n : {kSmall, kLarge}) {
    ASSERT_TRUE(storeAll(*admin_, "s" + std::to_string(n), {fieldsDoc(n)}));
  }
  auto client = reader();
  ASSERT_TRUE(client);
  auto run = [&](int n) {
    const std::string store = "s" + std::to_string(n);
    const std::string query = sumEntries(n);
    auto r = client->call(op::Aggregate{store, query});
    ASSERT_TRUE(r);
    ASSERT_EQ(replyNumber(*r, "total_groups"), 1) << r->data.value_or("");
  };
  // Enough runs of the small one to take a measurable time.
  int runs = 0;
  const uint64_t small_start = server_.cpuMillis();
  while (server_.cpuMillis() - small_start < 300 || runs < 3) {
    run(kSmall);
    ++runs;
  }
  const uint64_t small_ms = server_.cpuMillis() - small_start;
  const uint64_t large_start = server_.cpuMillis();
  for (int i = 0; i < runs; ++i) run(kLarge);
  const uint64_t large_ms = server_.cpuMillis() - large_start;
  const double ratio = static_cast<double>(large_ms) / static_cast<double>(small_ms);
  std::printf("%d runs: %d entries %llu ms, %d entries %llu ms (ratio %.2f)\n", runs, kSmall,
              static_cast<unsigned long long>(small_ms), kLarge,
              static_cast<unsigned long long>(large_ms), ratio);
  // Linear work gives about 4; a quadratic step 16.
  EXPECT_LT(ratio, 8.0);
}

// A store on which an aggregation of many entries runs for a long while
// (tens of seconds, were it not stopped): kLongDocs documents times
// kLongEntries entries.
constexpr int kLongDocs = 40000;
constexpr int kLongEntries = 20000;

void fillLongStore(WireClient& admin) {
  std::vector<std::string> docs;
  for (int i = 0; i < kLongDocs; ++i) docs.push_back(wire_test::makeDoc("d", i));
  ASSERT_TRUE(storeAll(admin, "long", docs));
  // On disk, so a later flush has little to write.
  auto flushed = admin.call(op::Flush{});
  ASSERT_TRUE(flushed && flushed->status == op::Status::ok);
}

// The processor time a stopped request may still take: its walks check
// the stop every ~20 ms of work, and the full requests take far more.
constexpr uint64_t kStoppedWithinCpuMs = 4000;

// Processor time of the children this process has reaped, in ms.
uint64_t reapedChildrenCpuMillis() {
  struct rusage usage {};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  const auto ms = [](const timeval& t) {
    return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_usec) / 1000;
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Waits until the server has used `ms` more processor time than at
// `start`: the requests sent are running.
bool busyFor(const ServerProcess& server, uint64_t start, uint64_t ms) {
  return utils_test::waitFor([&] { return server.cpuMillis() - start >= ms; });
}

// A client that closes its connection while its aggregation runs stops
// it: a Flush, which waits for every walk of the store to end, is served
// at once instead of after the aggregation's tens of seconds.
TEST_F(LongRequestTest, RequestStopsWhenItsClientGoes) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(fillLongStore(*admin_));
  const std::string query = sumEntries(kLongEntries);
  for (bool as_query : {false, true}) {
    {
      auto client = reader();
      ASSERT_TRUE(client);
      const uint64_t start = server_.cpuMillis();
      if (as_query) {
        ASSERT_TRUE(client->sendRawPacket(op::Query{"long", query}));
      } else {
        ASSERT_TRUE(client->sendRawPacket(op::Aggregate{"long", query}));
      }
      ASSERT_TRUE(busyFor(server_, start, 500));
    }
    // Judged by the server's processor time, which a busy machine does not
    // stretch: the aggregation alone would take tens of seconds of it.
    const uint64_t closed = server_.cpuMillis();
    auto flushed = admin_->call(op::Flush{});
    ASSERT_TRUE(flushed && flushed->status == op::Status::ok);
    EXPECT_LT(server_.cpuMillis() - closed, kStoppedWithinCpuMs) << as_query;
  }
}

// A search whose text and pattern are both long (ten documents of a
// 1,000,000-byte text, a 500,000-byte pattern that each text misses by its
// last byte) costs the server work linear in their lengths: judged by its
// processor time, which a search comparing the pattern at every place
// would take minutes of.
TEST_F(LongRequestTest, ASearchOfALongPatternInALongTextCostsLinearWork) {
  ASSERT_NO_FATAL_FAILURE(start());
  bson::document::BsonDocument d;
  ASSERT_TRUE(d.putString("t", std::string(1'000'000, 'a')));
  const std::string doc = d.release();
  ASSERT_TRUE(storeAll(*admin_, "texts", std::vector<std::string>(10, doc)));
  const std::string pattern = std::string(500'000, 'a') + "b";
  auto client = reader();
  ASSERT_TRUE(client);
  struct Case {
    const char* name;
    std::string query;
  };
  const Case cases[] = {
      {"query", R"({"filter":{"t":{"$contains":")" + pattern + R"("}}})"},
      {"count", R"({"count":true,"filter":{"t":{"$contains":")" + pattern + R"("}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t start = server_.cpuMillis();
    auto r = client->call(op::Query{"texts", c.query});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, op::Status::ok);
    EXPECT_LT(server_.cpuMillis() - start, kStoppedWithinCpuMs);
  }
}

// SIGTERM while several sessions run long aggregations ends the server
// within seconds, with status 0 and every write acknowledged before it
// kept (nothing reaches the disk by the interval: only the stop's flush
// keeps them).
TEST_F(LongRequestTest, SigtermEndsLongRequestsAndKeepsWrites) {
  ServerSettings s;
  s.flush_interval_in_ms = 3'600'000;
  ASSERT_NO_FATAL_FAILURE(start(s));
  std::vector<std::string> keys;
  {
    ASSERT_NO_FATAL_FAILURE(fillLongStore(*admin_));
    for (int i = 0; i < 20; ++i) {
      auto r = admin_->call(op::Insert{"orders", wire_test::makeDoc("o", i), true});
      ASSERT_TRUE(r && r->status == op::Status::ok);
      keys.push_back(wire_test::keyOfInsertReply(*r->data));
    }
    const std::string query = sumEntries(kLongEntries);
    std::vector<WireClient> readers;
    const uint64_t start = server_.cpuMillis();
    for (int i = 0; i < 4; ++i) {
      auto client = reader();
      ASSERT_TRUE(client);
      ASSERT_TRUE(client->sendRawPacket(op::Aggregate{"long", query}));
      readers.push_back(std::move(*client));
    }
    ASSERT_TRUE(busyFor(server_, start, 1000));
    // The processor time the stop took, not the wall time a loaded machine
    // stretches: four aggregations left to finish would take minutes of
    // it. The exited server's total comes from its reaping (this test
    // reaps no other child meanwhile).
    const uint64_t reaped_before = reapedChildrenCpuMillis();
    const uint64_t signalled = server_.cpuMillis();
    server_.signal(SIGTERM);
    EXPECT_EQ(server_.waitExit(), 0);
    const uint64_t total = reapedChildrenCpuMillis() - reaped_before;
    EXPECT_LT(total - std::min(total, signalled), kStoppedWithinCpuMs);
    // The aggregations were stopped, not answered.
    for (WireClient& r : readers) EXPECT_FALSE(r.readReply());
    admin_.reset();
  }
  EXPECT_NE(server_.logText().find("Shutting down engine..."), std::string::npos);

  ASSERT_TRUE(server_.start());
  auto c = WireClient::connect(server_.port());
  ASSERT_TRUE(c && c->loginAdmin());
  EXPECT_EQ(wire_test::firstKeyNotReadBack(*c, "orders", keys), -1);
  auto count = c->call(op::Query{"long", R"({"count":true})"});
  ASSERT_TRUE(count);
  EXPECT_EQ(replyNumber(*count, "count"), kLongDocs);
  ASSERT_TRUE(c->callAdmin(aop::Shutdown{}));
  EXPECT_EQ(server_.waitExit(), 0);
}

// {"$or":[{"zq0":1}, ... n conditions]}: fields no stored document has.
std::string wideOr(int n) {
  std::string f = R"({"$or":[)";
  for (int i = 0; i < n; ++i) {
    if (i > 0) f += ',';
    f += R"({"zq)" + std::to_string(i) + R"(":1})";
  }
  return f + "]}";
}

// A query, a count, an aggregation and a delete by query of `store`, each
// filtered by `filter`. Operations view their texts, which are kept here
// (in a list whose elements never move).
struct FilteredRequests {
  std::vector<std::string> texts;
  std::vector<op::Operation> ops;
};

FilteredRequests filteredRequests(std::string_view store, std::string_view filter) {
  FilteredRequests r;
  const std::string f(filter);
  r.texts = {std::string(store), R"({"filter":)" + f + "}",
             R"({"count":true,"filter":)" + f + "}",
             R"({"aggregate":{"n":{"$count":1}},"filter":)" + f + "}",
             R"({"mutation":{"type":"delete"},"filter":)" + f + "}"};
  const std::string& ns = r.texts[0];
  r.ops = {op::Query{ns, r.texts[1]}, op::Query{ns, r.texts[2]}, op::Aggregate{ns, r.texts[3]},
           op::Query{ns, r.texts[4]}};
  return r;
}

// {"select":["zq0", ... n names]}: fields no stored document has.
std::string wideSelect(int n) {
  std::string q = R"({"select":[)";
  for (int i = 0; i < n; ++i) q += (i > 0 ? ",\"zq" : "\"zq") + std::to_string(i) + "\"";
  return q + "]}";
}

// A filter of N conditions, or a projection of N names, over a document of
// N fields (none of them the filter's or the projection's): the server's
// processor time for the query, the count, the aggregation and the
// projection grows about as N does (four times N, about four times the
// time), not as N squared, as a lookup of each name in the whole document
// once made it.
TEST_F(LongRequestTest, FilterCostGrowsWithFieldsPlusConditions) {
  ASSERT_NO_FATAL_FAILURE(start());
  constexpr int kSmall = 3000;
  constexpr int kLarge = 4 * kSmall;
  for (int n : {kSmall, kLarge}) {
    ASSERT_TRUE(storeAll(*admin_, "w" + std::to_string(n), {fieldsDoc(n)}));
  }
  auto client = reader();
  ASSERT_TRUE(client);
  auto run = [&](int n) {
    const FilteredRequests requests = filteredRequests("w" + std::to_string(n), wideOr(n));
    // The reader changes nothing: the delete is left out.
    for (size_t i = 0; i + 1 < requests.ops.size(); ++i) {
      const op::Operation& request = requests.ops[i];
      auto r = client->call(request);
      ASSERT_TRUE(r);
      ASSERT_EQ(r->status, op::Status::ok) << r->data.value_or("");
    }
    const std::string store = "w" + std::to_string(n);
    const std::string select = wideSelect(n);
    auto r = client->call(op::Query{store, select});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, op::Status::ok) << r->data.value_or("");
  };
  int runs = 0;
  const uint64_t small_start = server_.cpuMillis();
  while (server_.cpuMillis() - small_start < 300 || runs < 3) {
    ASSERT_NO_FATAL_FAILURE(run(kSmall));
    ++runs;
  }
  const uint64_t small_ms = server_.cpuMillis() - small_start;
  const uint64_t large_start = server_.cpuMillis();
  for (int i = 0; i < runs; ++i) ASSERT_NO_FATAL_FAILURE(run(kLarge));
  const uint64_t large_ms = server_.cpuMillis() - large_start;
  const double ratio = static_cast<double>(large_ms) / static_cast<double>(small_ms);
  std::printf("%d runs: %d fields and conditions %llu ms, %d %llu ms (ratio %.2f)\n", runs, kSmall,
              static_cast<unsigned long long>(small_ms), kLarge,
              static_cast<unsigned long long>(large_ms), ratio);
  // Linear work gives about 4; the product 16.
  EXPECT_LT(ratio, 8.0);
}

// A few documents of some thousands of fields and a filter of some
// thousands of conditions on fields they lack: each request would once
// take many seconds of the server's processor time (conditions times
// fields per document), out of reach of the stop. Sent and abandoned by
// their clients, each is done or stopped at once (a query, a count, an
// aggregation by a read-only user, a delete by query by a writer); several
// running at a SIGTERM end with the server at once, every acknowledged
// write kept.
TEST_F(LongRequestTest, WideFiltersStopWhenAskedAndKeepWrites) {
  constexpr int kFields = 6000;
  constexpr int kConditions = 6000;
  ServerSettings s;
  s.flush_interval_in_ms = 3'600'000;
  ASSERT_NO_FATAL_FAILURE(start(s));
  std::vector<std::string> wide(3, fieldsDoc(kFields));
  ASSERT_TRUE(storeAll(*admin_, "wide", wide));
  auto flushed = admin_->call(op::Flush{});
  ASSERT_TRUE(flushed && flushed->status == op::Status::ok);
  const FilteredRequests wide_filter = filteredRequests("wide", wideOr(kConditions));
  const std::vector<op::Operation>& requests = wide_filter.ops;

  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    const uint64_t start = server_.cpuMillis();
    {
      // The last, a delete, by a writer.
      std::optional<WireClient> client;
      if (i + 1 < requests.size()) {
        client = reader();
      } else if (auto admin = WireClient::connect(server_.port()); admin && admin->loginAdmin()) {
        client = std::move(*admin);
      }
      ASSERT_TRUE(client);
      ASSERT_TRUE(client->sendRawPacket(requests[i]));
    }
    // A Flush waits for every walk of the store to end.
    auto done = admin_->call(op::Flush{});
    ASSERT_TRUE(done && done->status == op::Status::ok);
    EXPECT_LT(server_.cpuMillis() - start, kStoppedWithinCpuMs);
  }

  std::vector<std::string> keys;
  for (int i = 0; i < 20; ++i) {
    auto r = admin_->call(op::Insert{"orders", wire_test::makeDoc("o", i), true});
    ASSERT_TRUE(r && r->status == op::Status::ok);
    keys.push_back(wire_test::keyOfInsertReply(*r->data));
  }
  std::vector<WireClient> readers;
  for (int i = 0; i < 4; ++i) {
    auto client = reader();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->sendRawPacket(requests[i % 3]));
    readers.push_back(std::move(*client));
  }
  const uint64_t reaped_before = reapedChildrenCpuMillis();
  const uint64_t signalled = server_.cpuMillis();
  server_.signal(SIGTERM);
  EXPECT_EQ(server_.waitExit(), 0);
  const uint64_t total = reapedChildrenCpuMillis() - reaped_before;
  EXPECT_LT(total - std::min(total, signalled), kStoppedWithinCpuMs);
  readers.clear();
  admin_.reset();

  ASSERT_TRUE(server_.start());
  auto c = WireClient::connect(server_.port());
  ASSERT_TRUE(c && c->loginAdmin());
  EXPECT_EQ(wire_test::firstKeyNotReadBack(*c, "orders", keys), -1);
  auto count = c->call(op::Query{"wide", R"({"count":true})"});
  ASSERT_TRUE(count);
  EXPECT_EQ(replyNumber(*count, "count"), 3);
  ASSERT_TRUE(c->callAdmin(aop::Shutdown{}));
  EXPECT_EQ(server_.waitExit(), 0);
}

// Queries whose parsed form would take far more memory than their text,
// sent by a read-only user on several sessions at once: each is refused by
// name, the server's peak memory grows by about the request limit per
// session, not by the tens of times their text the trees would take, and
// a large query within the bound is still answered.
TEST_F(LongRequestTest, QueryParsedBeyondTheLimitIsRefused) {
  constexpr uint64_t kLimit = 4 * 1024 * 1024;
  ServerSettings s;
  s.max_message_size = kLimit;
  ASSERT_NO_FATAL_FAILURE(start(s, true));
  ASSERT_TRUE(storeAll(*admin_, "t", {wire_test::makeDoc("a", 1)}));

  // Texts just within the frame limit, each several tens of MiB once
  // parsed: nested arrays in a "$in", and a "group_by" of many names.
  const size_t text_bytes = kLimit - 64 * 1024;
  std::string nested = R"({"filter":{"n":{"$in":[)";
  while (nested.size() < text_bytes) nested += "[[[[1]]]],";
  nested += "1]}}}";
  std::string names = R"({"aggregate":{"c":{"$count":1}},"group_by":[)";
  for (int i = 0; names.size() < text_bytes; ++i) names += "\"" + std::to_string(i) + "\",";
  names += "\"x\"]}";
  const std::vector<op::Operation> requests = {
      op::Query{"t", nested},
      op::Aggregate{"t", names},
      op::Query{"t", names},
  };
  constexpr int kSessions = 4;
  std::vector<WireClient> readers;
  for (int i = 0; i < kSessions; ++i) {
    auto r = reader();
    ASSERT_TRUE(r);
    readers.push_back(std::move(*r));
  }
  ASSERT_TRUE(server_.resetPeak());
  const uint64_t before_kib = server_.residentKiB();
  std::vector<std::thread> senders;
  std::atomic<int> refused{0};
  for (WireClient& c : readers) {
    senders.emplace_back([&c, &requests, &refused] {
      for (const op::Operation& request : requests) {
        auto r = c.call(request);
        if (r && r->status == op::Status::invalid_request &&
            r->data.value_or("").find("query takes more memory than "
                                      "limits.max_message_size (4194304 bytes) once parsed") !=
                std::string::npos) {
          ++refused;
        }
      }
    });
  }
  for (std::thread& t : senders) t.join();
  EXPECT_EQ(refused.load(), kSessions * static_cast<int>(requests.size())) << server_.logText();
  const uint64_t grown_kib = server_.peakKiB() - before_kib;
  std::printf("peak memory growth under %d sessions of large queries: %llu KiB\n", kSessions,
              static_cast<unsigned long long>(grown_kib));
  // A frame, a tree and a parsed query of about the limit per session, and
  // the sanitizer's shadow of them; the trees whole would take hundreds of
  // MiB.
  EXPECT_LT(grown_kib, kSessions * 5 * kLimit / 1024 + 16 * 1024);

  // A value list of many thousands of numbers is within the bound.
  std::string many = R"({"filter":{"n":{"$in":[)";
  for (int i = 0; i < 20000; ++i) many += std::to_string(i) + ",";
  many += "-1]}}}";
  auto r = readers.front().call(op::Query{"t", many});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, op::Status::ok) << r->data.value_or("");
  EXPECT_FALSE(wire_test::keyOfDocReply(*r->data).empty());
}

}  // namespace long_request_test
