/*
 * Runs an engine in a directory of its own and turns its replies and log into values a test can
 * compare. EngineHarness passes single operations through send, which needs an earlier successful
 * open, while postMany calls the engine directly. runAndKill and LogCapture stand apart from the
 * harness: one runs work in a process that dies without cleanup, the other redirects the log for
 * as long as it lives.
 */
#include "db/tests/engine/engine_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "db/tests/db/db_test_util.h"
#include "lib/bson/document.h"
#include "lib/proto/packet.h"
#include "lib/utils/buffer.h"
#include "lib/utils/coding.h"
#include "lib/utils/log.h"

namespace engine_test {

::common::config::Config testConfig(const std::string& base) {
  ::common::config::Config c = storage::db::testing::smallConfig(base);
  c.buffers.memtable = 64 * 1024;
  // Larger than the log's buffer, so that the log sets the value limit.
  c.buffers.vlog = 128 * 1024;
  c.cache.enabled = true;
  c.cache.capacity = 1000;
  return c;
}

std::string doc(int64_t i, size_t pad) {
  bson::BsonDocument d;
  (void)d.putInt64("n", i);
  (void)d.putString("pad", std::string(pad, 'x'));
  return d.release();
}

// A size of 100 gives 85 letters and a size of 15 an empty text; anything smaller would wrap the
// unsigned subtraction.
std::string docOfSize(size_t size) {
  // {"pad": "<text>"}: length 4, type 1, "pad\0" 4, string length 4, the
  // text and its NUL, terminator 1.
  bson::BsonDocument d;
  (void)d.putString("pad", std::string(size - 15, 'y'));
  return d.release();
}

// A count of 1200 goes out as batches of 500, 500 and 200. A failed batch fails the test but does
// not end the loop, so fewer keys than count can come back.
std::vector<Key> postMany(Engine& engine, std::string_view ns, int count) {
  std::vector<Key> keys;
  for (int at = 0; at < count; at += 500) {
    std::vector<std::string> docs;
    for (int i = at; i < std::min(count, at + 500); ++i) docs.push_back(doc(i, 20));
    // The views point into docs, so they are taken only once docs has stopped growing.
    std::vector<std::string_view> views(docs.begin(), docs.end());
    auto batch = engine.postBatch(ns, views);
    EXPECT_TRUE(batch);
    if (batch) keys.insert(keys.end(), batch->begin(), batch->end());
  }
  return keys;
}

EngineHarness::EngineHarness(std::function<void(::common::config::Config&)> tweak)
    : tweak_(std::move(tweak)) {}

EngineHarness::~EngineHarness() { close(); }

utils::Result<void> EngineHarness::open(engine::engine::ShipFn ship) {
  // The old engine goes first, so a failed init leaves engine_ null. The settings are then built
  // afresh: changes made through settings() are lost at a reopen, those of tweak_ are applied
  // again.
  close();
  config_ = testConfig(dir_.path());
  if (tweak_) tweak_(config_);
  auto e = Engine::init(config_, std::move(ship));
  if (!e) return utils::fail(e.error());
  engine_ = std::move(*e);
  return {};
}

void EngineHarness::close(bool clean) {
  if (!engine_) return;
  if (clean) (void)engine_->shutdown();
  engine_.reset();
}

utils::Result<Reply> EngineHarness::send(const op::Operation& operation) {
  proto::packet::Packet packet{.op = operation, .packet_id = 7};
  // Decoded views point into the buffer, which is reused by the next send.
  static thread_local utils::buffer::Buffer buf(32 << 20);
  // Each thread has its own buffer, so sends from two threads do not overwrite each other's bytes.
  buf.reset();
  auto bytes = packet.serialize(buf);
  if (!bytes) return utils::fail(bytes.error());
  auto decoded = proto::packet::Packet::deserialize(*bytes);
  if (!decoded) return utils::fail(decoded.error());
  return engine::dispatch::dispatch(*engine_, decoded->op,
                                    engine_->config().limits.max_message_size);
}

Key parseInsertReply(std::string_view json) {
  // {"key":"<32 hex digits>"}
  Key k = 0;
  // The digits follow the 8 characters of {"key":" and each shifts in 4 bits, 128 in all. Letters
  // must be lower case: "1f" gives 1, then 1 * 16 + 15 = 31.
  for (char c : json.substr(8, 32)) {
    k = k << 4 | static_cast<Key>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  return k;
}

Key EngineHarness::insert(std::string_view ns, std::string_view document) {
  auto r = send(op::Insert{.store_ns = ns, .payload = document, .auto_create = true});
  if (!r || !r->data()) return 0;
  return parseInsertReply(*r->data());
}

utils::Result<std::string> EngineHarness::read(std::string_view ns, Key key) {
  auto r = send(op::Read{.store_ns = ns, .id = key});
  if (!r) return utils::fail(r.error());
  return r->data().value_or("");
}

std::vector<Key> EngineHarness::replyKeys(const Reply& reply) {
  std::vector<Key> keys;
  if (!reply.data()) return keys;
  std::string_view rest = *reply.data();
  // The documents lie back to back, and the length that leads each one is the step to the next.
  // The digits at byte 13 are wrapped as an Insert reply to share its parser.
  while (rest.size() >= 46) {
    const auto len = utils::coding::decodeFixed<int32_t>(reinterpret_cast<const uint8_t*>(rest.data()));
    keys.push_back(parseInsertReply("{\"key\":\"" + std::string(rest.substr(13, 32)) + "\"}"));
    rest.remove_prefix(static_cast<size_t>(len));
  }
  return keys;
}

std::vector<Report> runAndKill(const std::function<void(const std::function<void(Report)>&)>& body,
                               size_t kill_after) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    body([fd = fds[1]](Report r) {
      // A report is smaller than PIPE_BUF, so it arrives whole or not at all.
      if (::write(fd, &r, sizeof(r)) != static_cast<ssize_t>(sizeof(r))) ::_exit(3);
    });
    // Wait to be killed: nothing may run the engine's clean shutdown. The
    // closed pipe tells the parent that no report follows.
    ::close(fds[1]);
    while (true) ::pause();
  }
  ::close(fds[1]);
  std::vector<Report> reports;
  bool killed = false;
  Report r;
  // Reading goes on after the kill, because reports already in the pipe still count, so more than
  // kill_after can be returned. End of file comes only because the parent closed its own write
  // end.
  while (::read(fds[0], &r, sizeof(r)) == static_cast<ssize_t>(sizeof(r))) {
    reports.push_back(r);
    if (!killed && reports.size() >= kill_after) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
  }
  // The pipe ends when the child dies (or, never killed, ends on its own).
  if (!killed) ::kill(pid, SIGKILL);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return reports;
}

LogCapture::LogCapture() {
  fd_ = ::open((dir_.path() + "/log").c_str(), O_CREAT | O_RDWR | O_APPEND, 0644);
  utils::log::setStderrFdForTesting(fd_);
}

LogCapture::~LogCapture() {
  // The log lets go of the descriptor before it is closed, since its number could be reused for
  // another file.
  utils::log::setStderrFdForTesting(-1);
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> LogCapture::lines() const {
  const std::string text = orv_test::readFile(dir_.path() + "/log");
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    // Drop "[<ms>]".
    if (!line.empty() && line[0] == '[') {
      // In "[1712][INFO][wal] msg" the bracket is at 5, so 6 characters go and "[INFO][wal] msg"
      // is left.
      const size_t close = line.find(']');
      if (close != std::string::npos) line.erase(0, close + 1);
    }
    out.push_back(std::move(line));
    pos = nl + 1;
  }
  return out;
}

std::vector<std::string> LogCapture::matching(std::string_view text) const {
  std::vector<std::string> out;
  for (auto& l : lines()) {
    if (l.find(text) != std::string::npos) out.push_back(l);
  }
  return out;
}

}  // namespace engine_test
