// The WebAssembly runtime in process: module loading and its errors, the
// host functions' results, checks and limits, the raw handler's errors and
// figures, the instance pool's lending, growth and rebuilds, and what bounds
// a hostile module: the time budget, the interrupt, the memory cap its
// memory and tables share, and the budget of answers held.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "db/src/http/wasm_handler.h"
#include "db/tests/wasm/wasm_util.h"
#include "lib/bramb/sse/event_bus.h"
#include "lib/proto/operation.h"
#include "lib/utils/tests/wait.h"

namespace wasm_test {
namespace {

namespace op = proto::operation;
using common::config::Config;
using utils::Error;

TEST(WasmModule, PathFromName) {
  struct Case {
    std::string name, file;
  };
  for (const Case& c : std::vector<Case>{{"inventory.db.main", "/b/wasm/orvane.inventory.wasm"},
                                         {"inventory", "/b/wasm/orvane.inventory.wasm"},
                                         {"a.db.b.db.c", "/b/wasm/orvane.a.wasm"}}) {
    Config config;
    config.name = c.name;
    config.base_dir = "/b";
    EXPECT_EQ(*wasm::runtime::modulePath(config), c.file);
  }
  Config unnamed;
  EXPECT_EQ(wasm::runtime::modulePath(unnamed).error(), Error::WasmNameNotConfigured);
}

TEST(WasmModule, LoadErrors) {
  struct Case {
    std::string module;  // "" places no file
    RuntimeHarness::Tweak tweak;
    Error want;
  };
  const std::vector<Case> cases = {
      {"app", [](Config& c) { c.name = ""; }, Error::WasmNameNotConfigured},
      {"", {}, Error::WasmModuleNotFound},
      {"tiny", {}, Error::WasmModuleTooSmall},
      {"bad_import", {}, Error::InstanceInit},
      {"no_memory", {}, Error::MemoryExportNotFound},
      {"no_process", {}, Error::ProcessExportNotFound},
      {"init_param", {}, Error::WasmInitFailed},
      {"init_trap", {}, Error::WasmInitFailed},
      {"app", [](Config& c) { c.wasm.min_instances = 3; c.wasm.max_instances = 2; },
       Error::InvalidConfig},
      {"app", [](Config& c) { c.wasm.min_instances = 0; c.wasm.max_instances = 0; },
       Error::InvalidConfig},
      {"app", [](Config& c) { c.wasm.call_timeout_ms = 0; }, Error::InvalidConfig},
      {"app", [](Config& c) { c.wasm.max_memory_mb = 0; }, Error::InvalidConfig},
      // Code that never returns is stopped at the budget, not waited for.
      {"init_loop", [](Config& c) { c.wasm.call_timeout_ms = 50; }, Error::WasmInitFailed},
      {"start_loop", [](Config& c) { c.wasm.call_timeout_ms = 50; }, Error::InstanceInit},
      // 32 pages do not fit under a cap of 16.
      {"big_memory", [](Config& c) { c.wasm.max_memory_mb = 1; }, Error::ModuleInit},
  };
  for (const Case& c : cases) {
    RuntimeHarness h(c.module, c.tweak);
    auto started = h.start();
    ASSERT_FALSE(started) << c.module;
    EXPECT_EQ(started.error(), c.want) << c.module;
  }
  // Bytes that are not a module; 1,024 bytes pass the size check.
  RuntimeHarness junk("");
  ASSERT_TRUE(junk.engine().open());
  std::filesystem::create_directories(junk.engine().dir() + "/wasm");
  std::ofstream(junk.engine().dir() + "/wasm/orvane.app.wasm") << std::string(1024, 'j');
  auto rt = wasm::runtime::WasmRuntime::init(junk.engine().config(), junk.engine().engine());
  ASSERT_FALSE(rt);
  EXPECT_EQ(rt.error(), Error::ModuleInit);
  // A folder in the module's place opens but cannot be read.
  RuntimeHarness folder("");
  ASSERT_TRUE(folder.engine().open());
  std::filesystem::create_directories(folder.engine().dir() + "/wasm/orvane.app.wasm");
  rt = wasm::runtime::WasmRuntime::init(folder.engine().config(), folder.engine().engine());
  ASSERT_FALSE(rt);
  EXPECT_EQ(rt.error(), Error::WasmModuleNotFound);
}

TEST(WasmModule, ImportsByItemNameAndMemoryAtItsMaximum) {
  engine_test::LogCapture logs;
  RuntimeHarness h("only_log");
  ASSERT_TRUE(h.start());
  EXPECT_EQ(logs.matching("WASM memory: 2 \u2192 2 pages (128KB \u2192 128KB)").size(), 1u);
  // It never responds: nothing from an earlier request can leak out.
  auto r = h.handle(request("GET", "/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::EmptyResponse);
}

TEST(WasmHandler, ProcessWithTheWrongSignature) {
  RuntimeHarness h("process_arity");
  ASSERT_TRUE(h.start());
  EXPECT_EQ(h.handle(request("GET", "/")).error(), Error::InvalidParamCount);
}

TEST(WasmHost, RequestResultsAndChecks) {
  RuntimeHarness h("app");
  ASSERT_TRUE(h.start());
  const std::string doc = engine_test::doc(7);
  auto call = [&](std::string_view path, const op::Operation& o) {
    auto r = h.handle(request("POST", path, packetBytes(o)));
    EXPECT_TRUE(r) << path;
    return parseHostReply(bodyOf(r ? *r : std::string()));
  };

  HostReply ins = call("/db", op::Insert{.store_ns = "app", .payload = doc, .auto_create = true});
  ASSERT_EQ(ins.result, 5 + 42);
  EXPECT_EQ(ins.status, static_cast<uint8_t>(op::Status::ok));
  const auto key = engine_test::parseInsertReply(ins.payload);
  HostReply rd = call("/db", op::Read{.store_ns = "app", .id = key});
  EXPECT_EQ(rd.result, static_cast<int32_t>(5 + doc.size() + 42));
  EXPECT_EQ(rd.payload.size(), doc.size() + 42);
  // A Reply without data: a 5-byte frame with length 0.
  HostReply created = call("/db", op::Create{.doc_type = op::DocType::Store, .ns = "own", .payload = {}, .auto_create = false, .metadata = {}});
  EXPECT_EQ(created.result, 5);
  EXPECT_EQ(created.rest.substr(0, 5), std::string("\0\0\0\0\0", 5));

  struct Case {
    std::string name;
    op::Operation operation;
    int32_t want;
  };
  const std::vector<Case> refused = {
      {"batch reply", op::BatchInsert{.store_ns = "app", .values = {doc}}, -2},
      {"authenticate", op::Authenticate{.uid = "admin", .key = "x"}, -2},
      {"drop", op::Drop{.doc_type = op::DocType::Store, .name = "app"}, -2},
      {"sys read", op::Read{.store_ns = "sys_users", .id = key}, -2},
      {"sys insert", op::Insert{.store_ns = "sysx", .payload = doc, .auto_create = true}, -2},
      {"user list", op::List{.doc_type = op::DocType::User, .ns = {}, .limit = {}, .offset = {}}, -2},
      // The workbench's records are for admins; a module acts as a writer.
      {"records query", op::Query{.store_ns = "wbservices", .query_json = "{}"}, -2},
      {"records insert", op::Insert{.store_ns = "wbschedules", .payload = doc, .auto_create = true}, -2},
      {"records store", op::Create{.doc_type = op::DocType::Store, .ns = "wbapps", .payload = {}, .auto_create = false, .metadata = {}}, -2},
      {"records index", op::Create{.doc_type = op::DocType::Index, .ns = "wbstats.n", .payload = {}, .auto_create = false, .metadata = {}}, -2},
  };
  for (const Case& c : refused) EXPECT_EQ(call("/db", c.operation).result, c.want) << c.name;
  // The store survived the refused Drop.
  EXPECT_EQ(call("/db", op::Read{.store_ns = "app", .id = key}).status,
            static_cast<uint8_t>(op::Status::ok));
  // Only those exact names are kept: a store merely named like them is the
  // module's.
  EXPECT_EQ(call("/db", op::Insert{.store_ns = "wbservices_copy", .payload = doc, .auto_create = true}).status,
            static_cast<uint8_t>(op::Status::ok));

  // Too short for a packet header.
  auto shortReq = h.handle(request("POST", "/db", "0123456789"));
  EXPECT_EQ(parseHostReply(bodyOf(*shortReq)).result, -1);
  // A reply larger than dest_cap writes nothing.
  HostReply small = call("/small", op::Read{.store_ns = "app", .id = key});
  EXPECT_EQ(small.result, -4);
  EXPECT_EQ(small.rest, std::string(16, 'Z'));
  // Ranges outside the guest's memory: -1, and a host_respond ignored.
  auto bad = h.handle(request("GET", "/bad"));
  ASSERT_TRUE(bad);
  EXPECT_EQ(parseHostReply(bodyOf(*bad)).result, -1);

  // Offline, only Flush passes.
  h.rt().setModeProbe([] { return true; });
  EXPECT_EQ(call("/db", op::Read{.store_ns = "app", .id = key}).result, -2);
  EXPECT_EQ(call("/db", op::Insert{.store_ns = "app", .payload = doc}).result, -2);
  EXPECT_EQ(call("/db", op::Flush{}).result, 5);
  h.rt().setModeProbe({});
  EXPECT_EQ(call("/db", op::Read{.store_ns = "app", .id = key}).status,
            static_cast<uint8_t>(op::Status::ok));
}

// Documents in `store`, counted from a Scan through the module.
size_t storedDocs(RuntimeHarness& h, std::string_view store) {
  auto r = h.handle(request("POST", "/db", packetBytes(op::Scan{.store_ns = store, .start_key = {},
                                                                .limit = 1000, .skip = 0})));
  const HostReply scan = parseHostReply(bodyOf(r ? *r : std::string()));
  // Each document starts with its length (i32, little-endian).
  size_t n = 0;
  for (size_t at = 0; at + 4 <= scan.payload.size(); ++n) {
    const uint32_t len = parseHostReply(scan.payload.substr(at, 4)).result;
    if (len == 0) break;
    at += len;
  }
  return n;
}

TEST(WasmHost, RequestsObeyTheWireLimits) {
  RuntimeHarness h("app", [](Config& c) {
    c.limits.max_batch_size = 2;
    c.limits.max_message_size = 512;
  });
  ASSERT_TRUE(h.start());
  const std::string doc = engine_test::doc(1);
  const std::string big = engine_test::docOfSize(600);
  auto call = [&](const op::Operation& o) {
    auto r = h.handle(request("POST", "/db", packetBytes(o)));
    EXPECT_TRUE(r);
    return parseHostReply(bodyOf(r ? *r : std::string()));
  };
  ASSERT_EQ(call(op::Insert{.store_ns = "app", .payload = doc, .auto_create = true}).result, 47);

  // Over the batch limit: the wire's refusal, written as a reply frame.
  HostReply over = call(op::BatchInsert{.store_ns = "app", .values = {doc, doc, doc}});
  ASSERT_GE(over.result, 5);
  EXPECT_EQ(over.status, static_cast<uint8_t>(op::Status::invalid_request));
  EXPECT_NE(over.payload.find("batch too large (3 docs, max 2)"), std::string::npos);
  // Over the message size: refused before it is decoded.
  EXPECT_EQ(call(op::Insert{.store_ns = "app", .payload = big}).result, -2);
  // Within both: applied (a batch answers with a BatchReply: -2).
  EXPECT_EQ(call(op::BatchInsert{.store_ns = "app", .values = {doc, doc}}).result, -2);
  EXPECT_EQ(storedDocs(h, "app"), 3u);

  // The limits follow the server's as they change (the engine reads the
  // message limit from the settings for the size of a document).
  h.rt().setLimitsProbe([] { return wasm::host::RequestLimits{3, 4096}; });
  h.engine().settings().limits.max_message_size = 4096;
  EXPECT_EQ(call(op::BatchInsert{.store_ns = "app", .values = {doc, doc, doc}}).result, -2);
  EXPECT_EQ(call(op::Insert{.store_ns = "app", .payload = big}).result, 47);
  EXPECT_EQ(storedDocs(h, "app"), 7u);
}

TEST(WasmHost, LogLinesCannotBeForged) {
  engine_test::LogCapture logs;
  RuntimeHarness h("app");
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(h.handle(request("GET", "/log")));
  EXPECT_EQ(logs.matching("line1\\nFORGED").size(), 1u);
  EXPECT_TRUE(logs.matching("]FORGED").empty());
}

TEST(WasmHandler, ErrorsFiguresAndPublishing) {
  engine_test::LogCapture logs;
  RuntimeHarness h("app");
  ASSERT_TRUE(h.start());
  bramb::sse::BusSettings settings;
  settings.heartbeat_interval_ms = 0;
  bramb::sse::EventBus bus(settings);
  h.rt().attachEventBus(&bus);

  auto ok = h.handle(request("GET", "/hello"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  struct Case {
    std::string method, path;
    Error want;
  };
  const std::vector<Case> cases = {
      {"GET", "/fail", Error::WasmProcessFailed},
      {"PUT", "/noresp", Error::EmptyResponse},
      {"OPTIONS", "/trap", Error::Trap},
  };
  for (const Case& c : cases) {
    auto r = h.handle(request(c.method, c.path));
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.want) << c.path;
  }
  EXPECT_EQ(logs.matching("WASM process returned 2").size(), 1u);
  EXPECT_EQ(logs.matching("process_fn.call failed: Trap").size(), 1u);
  EXPECT_EQ(logs.matching("code unexpectedly trapped").size(), 1u);
  EXPECT_EQ(logs.matching("WASM raw handler error: EmptyResponse").size(), 1u);

  // A request too large for the memory between 64 KiB and its end.
  const size_t room = 66 * 65536 - 65536;
  std::string big = request("POST", "/hello", "");
  big.append(room - big.size(), 'x');
  EXPECT_TRUE(h.handle(big));
  big.push_back('x');
  EXPECT_EQ(h.handle(big).error(), Error::WasmMemoryTooSmall);

  const auto& m = h.engine().engine().metrics();
  EXPECT_EQ(m.wasm.total_requests_processed.load(), 6u);
  EXPECT_EQ(m.http.total_requests.load(), 6u);
  EXPECT_EQ(m.wasm.active_instances.load(), 0u);
  using T = common::metrics::HttpMethodTag;
  EXPECT_EQ(m.http.method_metrics[static_cast<size_t>(T::GET)].count.load(), 2u);
  EXPECT_EQ(m.http.method_metrics[static_cast<size_t>(T::POST)].count.load(), 2u);
  EXPECT_EQ(m.http.method_metrics[static_cast<size_t>(T::PUT)].count.load(), 1u);
  EXPECT_EQ(m.http.method_metrics[static_cast<size_t>(T::OPTIONS)].count.load(), 1u);

  // The module's event goes to "default" (it takes the first id); a name
  // with a line break is refused. Routine requests and deliveries leave no
  // line at info or above.
  ASSERT_TRUE(h.handle(request("GET", "/pub")));
  EXPECT_EQ(*bus.publish("default", bramb::sse::SseEvent{"probe", ""}), 2u);
  ASSERT_TRUE(h.handle(request("GET", "/xpub")));
  EXPECT_EQ(logs.matching("publish FAILED: error.InvalidEventName").size(), 1u);
  EXPECT_TRUE(logs.matching("sse-trace[flush-skip]").empty());
  EXPECT_TRUE(logs.matching("sse-trace[host-cb]").empty());
  EXPECT_TRUE(logs.matching("published id").empty());
  ASSERT_TRUE(h.handle(request("GET", "/grow")));
  EXPECT_EQ(logs.matching("WASM memory grew: 4224KB \u2192 4288KB (+64KB)").size(), 1u);
}

TEST(WasmHandler, MethodTokens) {
  using T = common::metrics::HttpMethodTag;
  struct Case {
    std::string raw;
    T want;
  };
  for (const Case& c : std::vector<Case>{{"OPTIONS / HTTP/1.1", T::OPTIONS},
                                         {"DELETE /x", T::DELETE},
                                         {"get / HTTP/1.1", T::GET},
                                         {"BREW / HTTP/1.1", T::GET},
                                         {"PATCH", T::GET}}) {
    EXPECT_EQ(http::wasm_handler::parseHttpMethod(c.raw), c.want) << c.raw;
  }
}

TEST(WasmPool, StateCarriesOverAndTrapsRebuild) {
  RuntimeHarness h("app", [](Config& c) { c.wasm.min_instances = 1; c.wasm.max_instances = 1; });
  ASSERT_TRUE(h.start());
  auto count = [&] { return parseHostReply(bodyOf(*h.handle(request("GET", "/count")))).result; };
  EXPECT_EQ(count(), 101);
  EXPECT_EQ(count(), 102);
  EXPECT_FALSE(h.handle(request("GET", "/trap")));
  // The trapped instance was rebuilt: init ran again.
  EXPECT_EQ(count(), 101);
  EXPECT_EQ(h.engine().engine().metrics().wasm.total_instances_recycled.load(), 1u);
  EXPECT_EQ(h.rt().pool().size(), 1u);
}

// The two i32 of a hostile.wat answer.
std::pair<int32_t, int32_t> answerOf(const utils::Result<std::string>& r) {
  const HostReply a = parseHostReply(bodyOf(r ? *r : std::string()));
  const HostReply b = parseHostReply(a.rest);
  return {a.result, b.result};
}

// A pool of one instance under the given budgets.
RuntimeHarness::Tweak oneInstance(uint32_t call_timeout_ms, uint32_t max_memory_mb = 96) {
  return [=](Config& c) {
    c.wasm.min_instances = 1;
    c.wasm.max_instances = 1;
    c.wasm.call_timeout_ms = call_timeout_ms;
    c.wasm.max_memory_mb = max_memory_mb;
  };
}

TEST(WasmBudget, LoopingCallIsStoppedAndItsInstanceRebuilt) {
  engine_test::LogCapture logs;
  RuntimeHarness h("hostile", oneInstance(100));
  ASSERT_TRUE(h.start());
  EXPECT_EQ(answerOf(h.handle(request("GET", "/count"))).first, 1);
  EXPECT_EQ(answerOf(h.handle(request("GET", "/count"))).first, 2);
  // The client is told; the instance is rebuilt (its counter starts again).
  auto stopped = h.handle(request("GET", "/loop"));
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, http::wasm_handler::kStoppedResponse);
  EXPECT_EQ(logs.matching("WASM raw handler error: Timeout").size(), 1u);
  EXPECT_EQ(answerOf(h.handle(request("GET", "/count"))).first, 1);
  EXPECT_EQ(h.rt().handleRequestRaw(request("GET", "/loop")).error(), Error::Timeout);
  EXPECT_EQ(h.engine().engine().metrics().wasm.total_instances_recycled.load(), 2u);
  EXPECT_EQ(h.rt().pool().size(), 1u);
}

// What requests make the module and the front write (refused host calls,
// traps and the rebuilds after them) has a budget per instance and in all:
// neither a module calling host_request in a loop nor a client sending
// trapping requests fills the log. The first line of each kind is kept.
TEST(WasmBudget, LinesThatRequestsCauseHaveABudget) {
  engine_test::LogCapture logs;
  RuntimeHarness h("hostile", oneInstance(60000));
  ASSERT_TRUE(h.start());
  // One request, 5,000 refused host calls.
  const auto refused = answerOf(h.handle(request("GET", "/request")));
  EXPECT_EQ(refused.first, -1);
  EXPECT_EQ(refused.second, 5000);
  const size_t host_lines = logs.matching("host_request: deserialize failed").size();
  EXPECT_GE(host_lines, 1u);
  EXPECT_LE(host_lines, 10u);
  // 200 requests that trap, each rebuilding its instance (under a small
  // cap: every build takes the address space of it at once).
  RuntimeHarness app("app", oneInstance(60000, 8));
  ASSERT_TRUE(app.start());
  for (int i = 0; i < 200; ++i) ASSERT_FALSE(app.handle(request("GET", "/trap")));
  EXPECT_LE(logs.matching("code unexpectedly trapped").size(), 60u);
  // The server's own lines, not those the module writes with host_log (its
  // init logs a line at every rebuild): 60 a minute per runtime and the
  // first of each kind.
  size_t server_lines = 0;
  for (const std::string& line : logs.lines()) {
    server_lines += line.find("][wasm") != std::string::npos && !line.ends_with("init done");
  }
  EXPECT_LE(server_lines, 2 * 60u + 20u);
  // Another kind of fault still shows, and so does the count left out.
  ASSERT_FALSE(app.handle(request("GET", "/fail")));
  EXPECT_EQ(logs.matching("WASM process returned 2").size(), 1u);
  EXPECT_FALSE(logs.matching("earlier lines left out)").empty());
}

TEST(WasmBudget, InterruptStopsRunningAndWaitingRequests) {
  engine_test::LogCapture logs;
  RuntimeHarness h("hostile", oneInstance(600000));
  ASSERT_TRUE(h.start());
  utils::Result<wasm::host::Answer> running = wasm::host::Answer();
  utils::Result<wasm::host::Answer> waiting = wasm::host::Answer();
  std::thread a([&] { running = h.rt().handleRequestRaw(request("GET", "/loop")); });
  ASSERT_TRUE(utils_test::waitFor([&] { return !logs.matching("looping").empty(); }));
  // The only instance is busy: this one waits for it.
  std::thread b([&] { waiting = h.rt().handleRequestRaw(request("GET", "/count")); });
  h.rt().interrupt();
  a.join();
  b.join();
  EXPECT_EQ(running.error(), Error::Canceled);
  EXPECT_EQ(waiting.error(), Error::Canceled);
  EXPECT_EQ(h.rt().handleRequestRaw(request("GET", "/count")).error(), Error::Canceled);
}

TEST(WasmMemory, GrowthStopsAtTheCapAndMemoryCarriesOver) {
  RuntimeHarness h("hostile", oneInstance(5000, 8));
  ASSERT_TRUE(h.start());
  // Its table may take an eighth of the 8 MiB: the memory keeps 7 MiB, 112
  // pages. 1000 at once is refused, one at a time stops there.
  EXPECT_EQ(answerOf(h.handle(request("GET", "/grow"))), std::make_pair(-1, 112));
  // The next request finds the memory as it was left.
  EXPECT_EQ(answerOf(h.handle(request("GET", "/grow"))), std::make_pair(-1, 112));
  // A table cannot grow without bound either.
  EXPECT_EQ(answerOf(h.handle(request("GET", "/table"))).first, -1);
}

// tables.wat grows each of its 41 tables by `by`: how many grew, and the
// elements of all of them.
std::pair<int32_t, int32_t> growTables(RuntimeHarness& h, uint32_t by) {
  std::string body(4, '\0');
  for (int i = 0; i < 4; ++i) body[i] = static_cast<char>(by >> (8 * i));
  return answerOf(h.handle(request("POST", "/", body)));
}

// The tables of an instance share one room (at most 1,048,576 elements and
// an eighth of the memory cap), kept from its memory: 41 tables that may
// grow get a forty-first each, and table.grow past it fails as a refused
// growth does (-1), whatever the module asks.
TEST(WasmMemory, TablesShareOneRoomWithinTheCap) {
  struct Case {
    uint32_t max_memory_mb;
    uint32_t share;  // elements each table may grow to
  };
  for (const Case& c : {Case{96, 1048576 / 41}, Case{8, 131072 / 41}}) {
    SCOPED_TRACE(c.max_memory_mb);
    RuntimeHarness h("tables", oneInstance(60000, c.max_memory_mb));
    ASSERT_TRUE(h.start());
    EXPECT_EQ(growTables(h, 1048575), std::make_pair(0, 0));
    EXPECT_EQ(growTables(h, c.share + 1), std::make_pair(0, 0));
    EXPECT_EQ(growTables(h, c.share), std::make_pair(41, static_cast<int32_t>(41 * c.share)));
    EXPECT_EQ(growTables(h, 1), std::make_pair(0, static_cast<int32_t>(41 * c.share)));
  }
  // Tables that start beyond the room, or too many of them, keep the module
  // out, saying why.
  struct Refused {
    std::string module;
    std::string why;
  };
  for (const Refused& r : {Refused{"big_tables", "its tables start at 42991616 elements (room "
                                                 "for 1048576)"},
                           Refused{"many_tables", "it declares 101 tables (at most 100)"}}) {
    engine_test::LogCapture logs;
    RuntimeHarness h(r.module);
    auto started = h.start();
    ASSERT_FALSE(started) << r.module;
    EXPECT_EQ(started.error(), Error::ModuleInit);
    EXPECT_EQ(logs.matching("the module does not fit an instance's cap (wasm.max_memory_mb 96): " +
                            r.why)
                  .size(),
              1u)
        << r.module;
  }
}

// The answers held until their clients take them have a budget: one that
// finds no room is not kept, and its client is told to come back (503 with
// Retry-After); small answers always find room, and room comes back with
// the answer that held it.
TEST(WasmAnswers, HeldAnswersHaveABudget) {
  constexpr uint64_t kAnswer = 44 + (8u << 20);  // large.wat's head and body
  RuntimeHarness h("large", [](Config& c) {
    c.wasm.min_instances = 1;
    c.wasm.max_instances = 1;
    c.wasm.http.max_response_bytes_in_flight = 20u << 20;
  });
  ASSERT_TRUE(h.start());
  auto& budget = *h.rt().answerBudget();
  auto first = h.rt().handleRequestRaw(request("GET", "/"));
  auto second = h.rt().handleRequestRaw(request("GET", "/"));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->bytes.size(), kAnswer);
  EXPECT_EQ(budget.reserved(), 2 * kAnswer);
  // A third does not fit; through the front's handler its client is told.
  EXPECT_EQ(h.rt().handleRequestRaw(request("GET", "/")).error(), Error::AnswerRoomFull);
  EXPECT_EQ(h.handle(request("GET", "/")), std::string(http::wasm_handler::kBusyResponse));
  EXPECT_EQ(budget.reserved(), 2 * kAnswer);
  // The front's answer holds its room until the connection is done with it.
  first = utils::fail(Error::Canceled);
  auto through_front = h.handle(request("GET", "/"));
  ASSERT_TRUE(through_front);
  EXPECT_EQ(through_front->size(), kAnswer);
  EXPECT_EQ(budget.reserved(), 2 * kAnswer);
  http::wasm_handler::answerDone();
  EXPECT_EQ(budget.reserved(), kAnswer);
  second = utils::fail(Error::Canceled);
  EXPECT_EQ(budget.reserved(), 0u);

  // A small answer always finds room: the budget cannot shut out a
  // module's ordinary answers.
  RuntimeHarness app("app", [](Config& c) { c.wasm.http.max_response_bytes_in_flight = 1; });
  ASSERT_TRUE(app.start());
  auto held = app.rt().handleRequestRaw(request("POST", "/echo", "x"));
  ASSERT_TRUE(held);
  EXPECT_EQ(bodyOf(*app.handle(request("POST", "/echo", "ping"))), "ping");
}

// Runs `n` /wait requests at once; all must succeed.
void runConcurrently(RuntimeHarness& h, int n) {
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&] {
      if (!h.handle(request("GET", "/wait"))) failed.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
}

TEST(WasmPool, LendingAndGrowth) {
  {
    RuntimeHarness fixed("app", [](Config& c) {
      c.wasm.min_instances = 2;
      c.wasm.max_instances = 8;
    });
    ASSERT_TRUE(fixed.start());
    runConcurrently(fixed, 16);
    EXPECT_EQ(fixed.rt().pool().size(), 2u);
  }
  {
    RuntimeHarness scaling("app", [](Config& c) {
      c.wasm.min_instances = 1;
      c.wasm.max_instances = 4;
      c.wasm.autoscale = true;
    });
    ASSERT_TRUE(scaling.start());
    runConcurrently(scaling, 64);
    const size_t n = scaling.rt().pool().size();
    EXPECT_GE(n, 2u);
    EXPECT_LE(n, 4u);
    EXPECT_EQ(scaling.engine().engine().metrics().wasm.pool_size.load(), n);
    EXPECT_EQ(scaling.engine().engine().metrics().wasm.max_instances, 4u);
  }
}

TEST(WasmPool, NoInstanceCanComeAnswersAtOnce) {
  // Nothing prefilled and no growth.
  RuntimeHarness empty("app", [](Config& c) { c.wasm.min_instances = 0; });
  ASSERT_TRUE(empty.start());
  EXPECT_EQ(empty.handle(request("GET", "/hello")).error(), Error::NoAvailableInstances);
  // Growth that fails while nothing is lent.
  RuntimeHarness failing("init_trap", [](Config& c) {
    c.wasm.min_instances = 0;
    c.wasm.autoscale = true;
  });
  ASSERT_TRUE(failing.start());
  EXPECT_EQ(failing.handle(request("GET", "/hello")).error(), Error::NoAvailableInstances);
}

}  // namespace
}  // namespace wasm_test
