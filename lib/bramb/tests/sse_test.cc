// Server-sent events: the wire format, the event bus (ids, replay, caps,
// pruning, shutdown) and event streams served by the HTTP server's raw and
// ordinary request loops.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/bramb/server.h"
#include "lib/bramb/sse/connection.h"
#include "lib/bramb/sse/event_bus.h"
#include "lib/bramb/sse/wire.h"
#include "lib/bramb/tests/net_util.h"
#include "lib/utils/tests/wait.h"

namespace bramb::testing {
namespace {

using sse::EventBus;
using sse::SseConnection;
using sse::SseEvent;

// A stream that keeps what is written and never delivers input.
class MemStream final : public net::io::Stream {
 public:
  utils::Result<size_t> read(char*, size_t) override { return 0; }
  // Runs on the writer's thread while the test reads, hence the lock. It reports success every
  // time, so a subscriber here cannot be lost to a failed write.
  utils::Result<void> writeAll(const char* buf, size_t n) override {
    std::lock_guard<std::mutex> lock(mu_);
    out_.append(buf, n);
    return {};
  }
  // Hands back a copy taken under the lock, so the caller can search it while the writer goes on
  // appending.
  std::string text() {
    std::lock_guard<std::mutex> lock(mu_);
    return out_;
  }
  // Waits up to five seconds for the output to hold `needle`.
  bool waitFor(std::string_view needle) {
    // 500 rounds of 10 ms make the five seconds. Each round searches a fresh copy of the whole
    // output, so a needle that arrives in several writes is still found.
    for (int i = 0; i < 500; ++i) {
      if (text().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::string out_;
};

// A subscriber whose writer runs on a thread into a MemStream.
struct Subscriber {
  // `stream` is declared before `conn` because the connection is built on it and works on that
  // very object: a MemStream holds a mutex and cannot be copied. `queue` bounds what may wait for
  // the writer.
  explicit Subscriber(size_t queue = 8192) : conn(std::make_shared<SseConnection>(stream, queue)) {}
  // Kept apart from construction so that a test can subscribe first and let events queue up, or
  // leave the writer out altogether to make the queue fill.
  void run() {
    writer = std::thread([this] { conn->runWriter(); });
  }
  // Closing comes first because the writer loops until its connection ends; joining before that
  // would wait on a thread with no reason to return. The check covers subscribers whose run() was
  // not called. The thread uses `this`, so it has to be finished before the members go.
  ~Subscriber() {
    conn->close();
    if (writer.joinable()) writer.join();
  }
  MemStream stream;
  std::shared_ptr<SseConnection> conn;
  std::thread writer;
};

// Settings for tests that compare exact bytes and ids: a timed heartbeat between two events would
// upset both.
sse::BusSettings quietBus() {
  sse::BusSettings s;
  s.heartbeat_interval_ms = 0;
  return s;
}

// Builds expected text with the formatter itself. That is sound because EventLines checks the
// formatter against literal strings; the other tests lean on that one.
std::string event(uint64_t id, std::string_view name, std::string_view data) {
  std::string out;
  sse::wire::appendEvent(out, id, name, data);
  return out;
}

TEST(SseWire, EventLines) {
  struct Case {
    uint64_t id;
    std::string name, data, want;
  };
  // Empty data still gives one bare "data:" line. A line break at the very end adds no further
  // line ("a\n" is one line), while a blank line in the middle is kept as "data: " with its space.
  // An empty name leaves out the event line.
  const std::vector<Case> cases = {
      {7, "update", "a\nb", "id: 7\nevent: update\ndata: a\ndata: b\n\n"},
      {8, "", "", "id: 8\ndata:\n\n"},
      {9, "", "a\n", "id: 9\ndata: a\n\n"},
      {10, "", "a\n\nb", "id: 10\ndata: a\ndata: \ndata: b\n\n"},
      // CR, LF and CR LF all break lines: no raw CR reaches the stream.
      {11, "", "x\r\ny", "id: 11\ndata: x\ndata: y\n\n"},
      {12, "", "x\ry", "id: 12\ndata: x\ndata: y\n\n"},
      {13, "", "x\r", "id: 13\ndata: x\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(event(c.id, c.name, c.data), c.want) << c.want;
  std::string hb, retry;
  sse::wire::appendHeartbeat(hb);
  sse::wire::appendRetry(retry, 3000);
  EXPECT_EQ(hb, ":\n\n");
  EXPECT_EQ(retry, "retry: 3000\n\n");
  // Pins the length of the response head, so an edit to its headers has to be made here as well.
  EXPECT_EQ(sse::wire::kStreamHead.size(), 101u);
  // A line break inside a name would end the event line early and let the rest of the name pass as
  // a field of its own.
  EXPECT_FALSE(sse::wire::validEventName("a\nb"));
  EXPECT_FALSE(sse::wire::validEventName("a\rb"));
  EXPECT_TRUE(sse::wire::validEventName("update"));
}

TEST(SseBus, IdsHeartbeatsAndLimits) {
  EventBus bus(quietBus());
  // Declared after the bus and so destroyed before it: the writer thread has ended by the time the
  // bus goes.
  Subscriber sub;
  ASSERT_TRUE(bus.subscribe("t", sub.conn, {}));
  sub.run();
  EXPECT_EQ(*bus.publish("t", SseEvent{"a", "1"}), 1u);
  // A heartbeat consumes an id, drops its data and is written as a comment.
  EXPECT_EQ(*bus.publish("t", SseEvent{"heartbeat", "ignored"}), 2u);
  EXPECT_EQ(*bus.publish("t", SseEvent{"b", "2"}), 3u);
  ASSERT_TRUE(sub.stream.waitFor("id: 3\n"));
  // Id 2 shows up nowhere in the text. A client sees 1, a comment, then 3, so a gap in the ids
  // does not mean that an event was lost.
  EXPECT_EQ(sub.stream.text(), event(1, "a", "1") + ":\n\n" + event(3, "b", "2"));

  // The bound is inclusive: data of exactly kMaxEventSize bytes is published, one byte more is
  // refused.
  const std::string max(sse::kMaxEventSize, 'x');
  EXPECT_EQ(*bus.publish("t", SseEvent{"big", max}), 4u);
  auto too_big = bus.publish("t", SseEvent{"big", max + "x"});
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(), utils::Error::EventTooLarge);
  // Written out unchecked, this name would add a data line of the publisher's choosing to the
  // event.
  auto forged = bus.publish("t", SseEvent{"x\ndata: forged", "1"});
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error(), utils::Error::InvalidEventName);
  // Neither refusal consumed an id.
  EXPECT_EQ(*bus.publish("t", SseEvent{"c", ""}), 5u);
}

// A publisher that serves strangers can be made to publish a refused event
// on every request: the bus's line for each refusal goes where the host
// says (its budget of such lines), with a fixed kind, never to the plain
// log.
TEST(SseBus, RefusalLinesGoWhereTheHostSays) {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;  // key, kind
  sse::BusSettings settings = quietBus();
  // The ClientLog ties the function to a fixed client, "publisher", which then arrives as the
  // first argument of each line.
  settings.refusal_lines = ClientLog(
      std::make_shared<const ClientLineFn>([&](std::string_view client, std::string_view kind,
                                               LogLevel, std::string_view, std::string_view) {
        std::lock_guard lock(mu);
        seen.emplace_back(client, kind);
      }),
      "publisher");
  LogCapture logs;
  EventBus bus(std::move(settings));
  const std::string too_big(sse::kMaxEventSize + 1, 'x');
  // Each round causes two refusals in a fixed order, so three rounds leave six lines: even indexes
  // are the oversized event, odd ones the bad name.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(bus.publish("t", SseEvent{"big", too_big}).error(), utils::Error::EventTooLarge);
    EXPECT_EQ(bus.publish("t", SseEvent{"a\rb", "1"}).error(), utils::Error::InvalidEventName);
  }
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 6u);
    for (size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].first, "publisher");
      EXPECT_EQ(seen[i].second, i % 2 == 0 ? "sse event too large" : "sse event name");
    }
  }
  // The plain log may hold other lines, so it is searched for the wording of refusals instead of
  // being expected empty.
  for (const std::string& line : logs.lines()) {
    EXPECT_EQ(line.find("refused"), std::string::npos) << line;
    EXPECT_EQ(line.find("too large"), std::string::npos) << line;
  }
}

TEST(SseBus, ReplayFromTheRing) {
  struct Case {
    uint64_t last_id;
    uint64_t first, last;  // expected ids; first > last means none
  };
  // With 150 events published, the ring still holds the last 100, ids 51 to 150. Asking from 10
  // therefore starts at 51, the oldest one kept, and asking from 120 starts at 121. An id at or
  // past the newest replays nothing, and 0 stands for no last id, so it replays nothing either.
  for (const Case& c : std::vector<Case>{{10, 51, 150}, {120, 121, 150}, {150, 1, 0},
                                         {400, 1, 0}, {0, 1, 0}}) {
    EventBus bus(quietBus());
    // Published before there is a subscriber, so whatever reaches it from this batch can have come
    // from the ring alone.
    for (int i = 1; i <= 150; ++i) ASSERT_TRUE(bus.publish("t", SseEvent{"e", std::to_string(i)}));
    Subscriber sub;
    ASSERT_TRUE(bus.subscribe("t", sub.conn, sse::SubscribeOptions{c.last_id, {}}));
    sub.run();
    std::string want;
    for (uint64_t id = c.first; id <= c.last; ++id) want += event(id, "e", std::to_string(id));
    // A later event marks the end of what was replayed.
    uint64_t marker = *bus.publish("t", SseEvent{"end", ""});
    // The marker gets id 151. Comparing the whole text up to it shows both that nothing is missing
    // and that nothing extra was replayed.
    want += event(marker, "end", "");
    ASSERT_TRUE(sub.stream.waitFor(event(marker, "end", ""))) << c.last_id;
    EXPECT_EQ(sub.stream.text(), want) << c.last_id;
    bus.unsubscribe("t", sub.conn.get());
  }
}

TEST(SseBus, CapsPruningAndShutdown) {
  EventBus bus(quietBus());
  std::vector<std::unique_ptr<Subscriber>> subs;
  for (uint32_t i = 0; i < sse::kMaxTopicSubscribers; ++i) {
    // A queue of 4 with run() left out: nothing drains it, so the ten publishes below overflow it.
    // The subscribers sit behind pointers because they cannot be moved when the vector grows.
    subs.push_back(std::make_unique<Subscriber>(4));
    ASSERT_TRUE(bus.subscribe("full", subs.back()->conn, {}));
  }
  Subscriber extra;
  auto refused = bus.subscribe("full", extra.conn, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), utils::Error::TopicCapReached);
  // The cap counts per topic: the connection refused on "full" is accepted on "other", which makes
  // the total one more than the cap.
  EXPECT_TRUE(bus.subscribe("other", extra.conn, {}));
  EXPECT_EQ(bus.totalSubscribers(), sse::kMaxTopicSubscribers + 1);

  // A full queue skips the event for that subscriber only; publishing never
  // waits. Dead subscribers are pruned once, however they go.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(bus.publish("full", SseEvent{"e", "x"}));
  subs[0]->conn->markDead();
  subs[1]->conn->close();
  // By the end of this publish both dead subscribers are gone: the topic is down by two, and the
  // total is the cap minus 1, since `extra` still counts on "other".
  ASSERT_TRUE(bus.publish("full", SseEvent{"e", "x"}));
  EXPECT_EQ(bus.subscriberCount("full"), sse::kMaxTopicSubscribers - 2);
  // This one was pruned already, so the total must not drop a second time. Unsubscribing the live
  // subs[2] below does take one off.
  bus.unsubscribe("full", subs[0]->conn.get());
  EXPECT_EQ(bus.totalSubscribers(), sse::kMaxTopicSubscribers - 1);
  bus.unsubscribe("full", subs[2]->conn.get());
  EXPECT_EQ(bus.totalSubscribers(), sse::kMaxTopicSubscribers - 2);

  EXPECT_TRUE(bus.canAcceptSubscriber());
  bus.shutdown();
  // A second call must change nothing, as more than one path may end up shutting the bus down.
  bus.shutdown();
  EXPECT_FALSE(bus.canAcceptSubscriber());
  Subscriber late;
  auto after = bus.subscribe("other", late.conn, {});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), utils::Error::BusShuttingDown);
  // Shutdown closes the existing subscribers too. This one's queue was filled above, yet the
  // answer is `closed`: the closed state counts before the lack of room.
  EXPECT_FALSE(subs[5]->conn->alive());
  EXPECT_EQ(subs[5]->conn->tryPut(sse::Envelope{}), SseConnection::Put::closed);
  // Publishing still succeeds after shutdown, so publishers need not be stopped before the bus.
  EXPECT_TRUE(bus.publish("other", SseEvent{"still", "works"}));
}

// Taking an id and queueing the event must happen as one step. If two publishers could swap
// between them, the subscriber would read a later id first.
TEST(SseBus, ConcurrentPublishersDeliverInIdOrder) {
  EventBus bus(quietBus());
  Subscriber sub;
  ASSERT_TRUE(bus.subscribe("t", sub.conn, {}));
  sub.run();
  std::vector<std::thread> publishers;
  for (int p = 0; p < 4; ++p) {
    publishers.emplace_back([&bus] {
      // The results can be dropped: 4 threads with 200 events each must bring the ids to 800, and
      // a failed publish would leave the wait below without its last id.
      for (int i = 0; i < 200; ++i) (void)bus.publish("t", SseEvent{"e", "x"});
    });
  }
  for (auto& t : publishers) t.join();
  ASSERT_TRUE(sub.stream.waitFor("id: 800\n"));
  const std::string text = sub.stream.text();
  uint64_t prev = 0;
  // Names and data here contain no "id: ", so each match is a real id line. Asking for prev + 1 at
  // every step rules out gaps, repeats and swaps at once.
  for (size_t at = text.find("id: "); at != std::string::npos; at = text.find("id: ", at + 1)) {
    const uint64_t id = std::stoull(text.substr(at + 4));
    EXPECT_EQ(id, prev + 1);
    prev = id;
  }
  EXPECT_EQ(prev, 800u);
}

TEST(SseBus, HeartbeatReachesEverySubscriber) {
  sse::BusSettings s;
  s.heartbeat_interval_ms = 20;
  EventBus bus(s);
  // Timed heartbeats need the bus started; the tests that publish by hand on a bare bus do without
  // this call.
  ASSERT_TRUE(bus.start());
  Subscriber a, b;
  ASSERT_TRUE(bus.subscribe("x", a.conn, {}));
  ASSERT_TRUE(bus.subscribe("y", b.conn, {}));
  a.run();
  b.run();
  // Two comments in a row show that the heartbeat repeats. The second subscriber is on another
  // topic, so one beat has to cover more than a single topic.
  EXPECT_TRUE(a.stream.waitFor(":\n\n:\n\n"));
  EXPECT_TRUE(b.stream.waitFor(":\n\n"));
}

TEST(SseLastEventId, HeaderAndRawHead) {
  struct Case {
    std::optional<std::string_view> value;
    uint64_t want;
  };
  // Spaces and tabs around the number are dropped. Whatever is not a whole unsigned 64-bit number
  // gives 0, which means no replay; the last value is 2^64, one more than fits.
  for (const Case& c : std::vector<Case>{{"42", 42},
                                         {" \t42\t ", 42},
                                         {"abc", 0},
                                         {"-1", 0},
                                         {"", 0},
                                         {std::nullopt, 0},
                                         {"18446744073709551616", 0}}) {
    EXPECT_EQ(server::parseLastEventId(c.value), c.want) << (c.value ? *c.value : "none");
  }
  // The raw head's header is read as the request loop reads it.
  EXPECT_EQ(server::scanLastEventId("GET / HTTP/1.1\r\nLast-Event-ID: 12abc\r\n\r\n"), 0u);
  // The header name matches in any case, and a tab after the colon is as good as a space.
  EXPECT_EQ(server::scanLastEventId("GET / HTTP/1.1\r\nlast-event-id:\t7\r\n\r\n"), 7u);
  EXPECT_EQ(server::scanLastEventId("GET / HTTP/1.1\r\nLAST-EVENT-ID: 7\r\n\r\n"), 7u);
  EXPECT_EQ(server::scanLastEventId("GET / HTTP/1.1\r\nLast-Event-ID: x\r\n\r\n"), 0u);
  // The name counts at the start of a line; here it is part of another header's value.
  EXPECT_EQ(server::scanLastEventId("GET / HTTP/1.1\r\nX: Last-Event-ID: 7\r\n\r\n"), 0u);
}

TEST(RawFraming, ContentLengthAndTransferEncoding) {
  struct Case {
    std::string head;
    bool ok;
    uint64_t len;
  };
  // The length decides where the body ends, so an unclear one is refused instead of guessed at.
  // Equal repeats are accepted and differing ones are not. Transfer-Encoding is refused with or
  // without a length, as are a sign, trailing letters and a number that overflows.
  const std::vector<Case> cases = {
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", true, 5},
      {"POST / HTTP/1.1\r\ncontent-length:5\r\n\r\n", true, 5},
      {"POST / HTTP/1.1\r\nCONTENT-LENGTH: \t7 \r\n\r\n", true, 7},
      {"POST / HTTP/1.1\r\nContent-length: 3\r\ncontent-length: 3\r\n\r\n", true, 3},
      {"GET / HTTP/1.1\r\n\r\n", true, 0},
      // Only at the start of a line: inside another header it is no length.
      {"GET / HTTP/1.1\r\nX-Note: Content-Length: 9\r\n\r\n", true, 0},
      {"GET /Content-Length:%205 HTTP/1.1\r\n\r\n", true, 0},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", false, 0},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", false, 0},
      {"POST / HTTP/1.1\r\ntransfer-encoding:chunked\r\nContent-Length: 3\r\n\r\n", false, 0},
      {"POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", false, 0},
      {"POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\n", false, 0},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", false, 0},
  };
  for (const Case& c : cases) {
    server::RawFraming f = server::scanRawFraming(c.head);
    EXPECT_EQ(f.ok, c.ok) << c.head;
    // Checked for refused heads too: they report a length of 0, not the first number found.
    EXPECT_EQ(f.body_len, c.len) << c.head;
  }
}

// Reads from `c` until the bytes hold `needle` (five seconds at most).
bool readUntil(Conn& c, std::string& got, std::string_view needle) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Looks at `got` before waiting, so a caller can pass the same string again and bytes read
  // earlier still count. On success `got` may hold more than the needle.
  while (got.find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() > end) return false;
    // Waiting in slices of 100 ms lets the deadline be checked even when no bytes come.
    pollfd p{c.fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(c.fd(), buf, sizeof(buf), 0);
    // The peer has closed or the read failed; more waiting cannot bring the needle.
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// A bus and a running server that streams its "default" topic at /events. The server holds a plain
// pointer to the bus, so the bus has to be there first and go last. With `raw` the server answers
// through a raw handler, otherwise through its ordinary request loop.
struct SseServer {
  explicit SseServer(sse::BusSettings settings, server::Config cfg = testConfig(),
                     bool raw = true, ClientLineFn client_lines = {})
      : bus(std::move(settings)) {
    auto srv = server::Server::init(cfg);
    // EXPECT, because the ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(srv);
    if (client_lines) (*srv)->setClientLines(std::move(client_lines));
    if (raw) {
      (*srv)->setRawHandler([](std::string_view) -> utils::Result<std::string> {
        return std::string("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nraw");
      });
    }
    (*srv)->setEventBus(&bus);
    (*srv)->router().sse("/events", "default");
    EXPECT_TRUE(bus.start());
    running = std::make_unique<RunningServer>(std::move(*srv));
  }
  // Ends the server while the bus is still alive. The member order, with `running` after `bus`,
  // would give the same result; the reset spells it out.
  ~SseServer() { running.reset(); }
  uint16_t port() { return running->port(); }
  EventBus bus;
  std::unique_ptr<RunningServer> running;
};

// What an accepted stream sends before its first event.
const std::string kHeadAndRetry = std::string(sse::wire::kStreamHead) + "retry: 3000\n\n";

TEST(SseServe, StreamsReplaysAndEndsOnStop) {
  // Both request loops must behave alike towards the client; the wording of the log line is what
  // differs.
  for (bool raw : {true, false}) {
    LogCapture logs;
    SseServer s(quietBus(), testConfig(), raw);
    // Both events are older than the connection, so id 2 can reach it by replay alone, and
    // Last-Event-ID: 1 keeps id 1 out.
    ASSERT_TRUE(s.bus.publish("default", SseEvent{"old", "1"}));
    ASSERT_TRUE(s.bus.publish("default", SseEvent{"old", "2"}));
    Conn c(s.port());
    // The path ends at "?"; the method plays no part.
    c.send("POST /events?x=1 HTTP/1.1\r\nLast-Event-ID: 1\r\n\r\n");
    std::string got;
    ASSERT_TRUE(readUntil(c, got, event(2, "old", "2"))) << got;
    EXPECT_EQ(got, kHeadAndRetry + event(2, "old", "2"));
    // The replayed event has arrived, so the stream is subscribed and this one comes to it live,
    // as id 3.
    ASSERT_TRUE(s.bus.publish("default", SseEvent{"new", "a\nb"}));
    ASSERT_TRUE(readUntil(c, got, event(3, "new", "a\nb")));
    EXPECT_TRUE(logs.contains(raw ? "SSE '/events' connected (raw mode, topic='default')"
                                  : "SSE '/events' connected (topic='default')"));
    // Other paths are not streams.
    Conn other(s.port());
    // A trailing slash makes it another path: routes match exactly.
    other.send("GET /events/ HTTP/1.1\r\n\r\n");
    EXPECT_EQ(other.readResponse().find("text/event-stream"), std::string::npos);
    // Stopping must end open streams as well, since they would not finish by themselves.
    s.running->server().stop();
    EXPECT_TRUE(c.closedByPeer());
  }
}

TEST(SseServe, AdmissionCapAndClientGone) {
  sse::BusSettings settings = quietBus();
  settings.max_subscribers_total = 1;
  SseServer s(settings);
  Conn first(s.port());
  first.send("GET /events HTTP/1.1\r\n\r\n");
  std::string got;
  ASSERT_TRUE(readUntil(first, got, "retry: 3000\n\n"));
  // The opening bytes alone do not show that the bus has counted the subscriber. Without this wait
  // the second client could arrive while the count is still 0 and be let in.
  for (int i = 0; i < 500 && s.bus.totalSubscribers() != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Conn second(s.port());
  second.send("GET /events HTTP/1.1\r\n\r\n");
  std::string refused = second.readAll();
  // The refusal is a complete HTTP response with the reason as its body, and the connection is
  // closed after it, which is what lets readAll() return.
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503")) << refused;
  EXPECT_TRUE(refused.ends_with("SSE subscriber cap reached"));
  // The client leaving frees its place.
  ::shutdown(first.fd(), SHUT_RDWR);
  for (int i = 0; i < 500 && s.bus.totalSubscribers() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(s.bus.totalSubscribers(), 0u);
}

TEST(SseServe, IdleTimeoutSparesStreamsAndSlowSubscribersAreDropped) {
  LogCapture logs;
  sse::BusSettings settings = quietBus();
  // The two limits are kept short and apart: 100 ms for an idle connection, 200 ms for a write
  // that makes no headway.
  settings.write_timeout_ms = 200;
  server::Config cfg = testConfig();
  cfg.idle_timeout_ms = 100;
  SseServer s(settings, cfg);
  Conn live(s.port());
  live.send("GET /events HTTP/1.1\r\n\r\n");
  std::string got;
  ASSERT_TRUE(readUntil(live, got, "retry: 3000\n\n"));
  // A quiet client is not an idle connection once it streams.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ASSERT_TRUE(s.bus.publish("default", SseEvent{"late", "x"}));
  ASSERT_TRUE(readUntil(live, got, "event: late\n"));
  ::shutdown(live.fd(), SHUT_RDWR);
  // The count must be back at 0 before the next client connects, or the wait for 1 below could be
  // met by this one.
  ASSERT_TRUE(utils_test::waitFor([&] { return s.bus.totalSubscribers() == 0u; }));

  // A client that never reads fills the socket; its writer times out and it
  // is dropped, while publishing goes on without waiting.
  Conn stalled(s.port());
  // A small receive buffer makes the server's writes block sooner.
  int small = 4096;
  ::setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  stalled.send("GET /events HTTP/1.1\r\n\r\n");
  // This client sends no Last-Event-ID, so events published before it is subscribed would not be
  // sent to it and its socket would not fill.
  ASSERT_TRUE(utils_test::waitFor([&] { return s.bus.totalSubscribers() == 1u; }));
  // 32 events of 1 MiB are far more than the sockets on both sides are expected to take in.
  const std::string mib(1 << 20, 'z');
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(s.bus.publish("default", SseEvent{"big", mib}));
  // The drop happens on the subscriber's writer, after its own time-out.
  const std::string dropped = "sse: subscriber cannot keep up (write timed out), dropping it";
  EXPECT_TRUE(utils_test::waitFor([&] { return logs.contains(dropped); }));
  ASSERT_TRUE(utils_test::waitFor([&] { return s.bus.totalSubscribers() == 0u; }));
}

// An event stream is never closed to make room for a newcomer, so streams
// may take half of the connection places at most: a newcomer then still
// finds room, by closing an idle connection.
TEST(SseServe, StreamsTakeAtMostHalfThePlaces) {
  server::Config cfg = testConfig();
  // Half of 4 places is 2 streams. The third is refused with 503 although two places are still
  // free.
  cfg.max_connections = 4;
  SseServer s(quietBus(), cfg);
  server::Server& srv = s.running->server();
  std::vector<std::unique_ptr<Conn>> streams;
  for (int i = 0; i < 2; ++i) {
    streams.push_back(std::make_unique<Conn>(s.port()));
    streams.back()->send("GET /events HTTP/1.1\r\n\r\n");
    std::string got;
    ASSERT_TRUE(readUntil(*streams.back(), got, "retry: 3000\n\n"));
  }
  Conn third(s.port());
  third.send("GET /events HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(third.readAll().starts_with("HTTP/1.1 503 Service Unavailable"));
  Conn idle(s.port());
  // Waits until the refused connection is gone and `idle` is counted: two streams and one idle
  // connection make 3, so `kept` below takes the last place.
  ASSERT_TRUE(utils_test::waitFor(
      [&] { return srv.activeConnections() == 3 && srv.idleConnections() == 1; }));
  Conn kept(s.port());
  kept.send("GET /x HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(kept.readResponse().ends_with("raw"));
  // Full: the newcomer closes the idle connection, not a stream.
  Conn newcomer(s.port());
  EXPECT_TRUE(idle.closedByPeer());
  newcomer.send("GET /x HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(newcomer.readResponse().ends_with("raw"));
  // Both streams are still subscribed, and the publish below shows that they still deliver.
  EXPECT_EQ(s.bus.totalSubscribers(), 2u);
  ASSERT_TRUE(s.bus.publish("default", SseEvent{"still", "here"}));
  for (auto& c : streams) {
    std::string got;
    EXPECT_TRUE(readUntil(*c, got, "event: still\n"));
  }
}

// A host that budgets what clients can cause gets each such line with the
// client's address and a fixed kind, none of it in the plain log: the
// stream's lines, the bus's lines for it, and a slow body's, whose path is
// shown quoted and escaped.
TEST(SseServe, LinesAClientCausesGoToTheHostWithItsAddress) {
  struct Line {
    std::string client, kind, msg;
  };
  // Declared before the server, so that the callback can use them until the server has stopped.
  std::mutex mu;
  std::vector<Line> seen;
  // Copies the distinct kinds under the lock, because lines arrive on the server's threads while
  // the test polls.
  auto kinds = [&] {
    std::lock_guard lock(mu);
    std::set<std::string> out;
    for (const Line& l : seen) out.insert(l.kind);
    return out;
  };
  LogCapture logs;
  server::Config cfg = testConfig();
  // One byte of a promised 100 is far below this rate, so the body counts as slow as soon as the
  // 50 ms of grace are over.
  cfg.min_body_rate = 1000000;
  cfg.body_grace_ms = 50;
  SseServer s(quietBus(), cfg, true,
              [&](std::string_view client, std::string_view kind, LogLevel, std::string_view,
                  std::string_view msg) {
                std::lock_guard lock(mu);
                seen.push_back({std::string(client), std::string(kind), std::string(msg)});
              });
  ASSERT_TRUE(s.bus.publish("default", SseEvent{"old", "1"}));
  ASSERT_TRUE(s.bus.publish("default", SseEvent{"old", "2"}));
  {
    Conn sub(s.port());
    sub.send("GET /events HTTP/1.1\r\nLast-Event-ID: 1\r\n\r\n");
    std::string got;
    ASSERT_TRUE(readUntil(sub, got, event(2, "old", "2")));
    // A subscriber has nothing more to say after its request; these bytes cause the "sse
    // unexpected bytes" line. Leaving the block closes the connection, which brings "sse
    // unsubscribe".
    sub.send(std::string(64, 'u'));
    ASSERT_TRUE(utils_test::waitFor([&] { return kinds().contains("sse unexpected bytes"); }));
  }
  Conn slow(s.port());
  // The quote and the byte 0xff must come out escaped in the message, as \' and \xff, so that a
  // path cannot break up the line it is shown in.
  slow.send("POST /e'\xff HTTP/1.1\r\nContent-Length: 100\r\n\r\nx");
  EXPECT_TRUE(slow.closedByPeer());
  const std::set<std::string> want = {"sse connected", "sse subscribe", "sse replayed",
                                      "sse unexpected bytes", "sse unsubscribe", "slow body"};
  // Compares whole sets, so an extra kind fails the test just as a missing one does.
  ASSERT_TRUE(utils_test::waitFor([&] { return kinds() == want; }));
  // Declared after the server and so released before the server stops; held any longer, it could
  // block a callback that the stop has to wait for.
  std::lock_guard lock(mu);
  for (const Line& l : seen) {
    EXPECT_EQ(l.client, "127.0.0.1") << l.kind;
    if (l.kind == "slow body") {
      EXPECT_EQ(l.msg,
                "Body of '/e\\'\\xff' arrived slower than 1000000 bytes/s (1 of 100 bytes), "
                "dropping the connection");
    }
  }
  for (const std::string& line : logs.lines()) {
    for (std::string_view caused : {"connected", "subscribe", "replayed", "unexpected", "slower"}) {
      EXPECT_EQ(line.find(caused), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace bramb::testing
