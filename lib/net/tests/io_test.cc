#include "lib/net/io.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using utils::Error;

// Serves reads from a script of chunks (one read never crosses a chunk, as
// with separate packets) and records every write call.
class ScriptStream final : public net::io::Stream {
 public:
  explicit ScriptStream(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}

  utils::Result<size_t> read(char* buf, size_t n) override {
    ++reads;
    if (next_ == chunks_.size()) return 0;
    std::string& c = chunks_[next_];
    const size_t take = std::min(n, c.size());
    std::memcpy(buf, c.data(), take);
    c.erase(0, take);
    if (c.empty()) ++next_;
    return take;
  }
  utils::Result<void> writeAll(const char* buf, size_t n) override {
    writes.emplace_back(buf, n);
    return {};
  }

  size_t reads = 0;
  std::vector<std::string> writes;

 private:
  std::vector<std::string> chunks_;
  size_t next_ = 0;
};

TEST(BufReader, PipelinedBytesStayBufferedForTheNextRead) {
  ScriptStream s({"abcdefgh"});
  net::io::BufReader r(s, 64);
  auto more = r.fill();
  ASSERT_TRUE(more);
  ASSERT_TRUE(*more);
  char first[3];
  ASSERT_TRUE(r.readExact(first, 3));
  EXPECT_EQ(std::string(first, 3), "abc");
  EXPECT_EQ(r.buffered(), "defgh");
  char second[5];
  ASSERT_TRUE(r.readExact(second, 5));
  EXPECT_EQ(std::string(second, 5), "defgh");
  EXPECT_EQ(s.reads, 1u);
}

TEST(BufReader, ReadsLargerThanTheBufferSpanChunks) {
  ScriptStream s({"0123", "456789", "abcdef"});
  net::io::BufReader r(s, 4);
  ASSERT_TRUE(r.fill());
  r.consume(2);
  char out[12];
  ASSERT_TRUE(r.readExact(out, sizeof out));
  EXPECT_EQ(std::string(out, sizeof out), "23456789abcd");
  EXPECT_EQ(r.buffered(), "");
}

TEST(BufReader, EndOfStreamBeforeTheLengthIsConnectionClosed) {
  ScriptStream s({"abc"});
  net::io::BufReader r(s, 16);
  char out[8];
  EXPECT_EQ(r.readExact(out, sizeof out).error(), Error::ConnectionClosed);
  auto more = r.fill();
  ASSERT_TRUE(more);
  EXPECT_FALSE(*more);
}

// One read at a time: what is buffered first, then one read of the stream
// each, so a caller can look at the clock between reads; 0 at the end.
TEST(BufReader, ReadSomeTakesBufferedBytesThenOneReadEach) {
  ScriptStream s({"abcd", "efghij", "k"});
  net::io::BufReader r(s, 4);
  ASSERT_TRUE(r.fill());
  r.consume(1);
  char out[16];
  std::vector<std::string> got;
  for (auto n = r.readSome(out, 5); n && *n > 0; n = r.readSome(out, 5)) got.emplace_back(out, *n);
  EXPECT_EQ(got, (std::vector<std::string>{"bcd", "efghi", "j", "k"}));
  EXPECT_EQ(s.reads, 5u);  // the fill, four reads (one a second piece of a chunk), the end
}

TEST(Writer, SmallWritesWaitForFlushLargeOnesGoStraightThrough) {
  ScriptStream s({});
  net::io::Writer w(s, 8);
  ASSERT_TRUE(w.write("abc"));
  ASSERT_TRUE(w.write("de"));
  EXPECT_TRUE(s.writes.empty());
  // Too big for the free space: the buffered bytes go first, then these.
  ASSERT_TRUE(w.write("0123456789"));
  EXPECT_EQ(s.writes, (std::vector<std::string>{"abcde", "0123456789"}));
  ASSERT_TRUE(w.write("xyz"));
  ASSERT_TRUE(w.flush());
  ASSERT_TRUE(w.flush());
  EXPECT_EQ(s.writes.back(), "xyz");
  EXPECT_EQ(s.writes.size(), 3u);
}

TEST(SocketStream, ReadsAndWritesEndAtTheDeadline) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  net::io::SocketStream stream(fds[0]);
  stream.setDeadline(net::io::monotonicMillis() + 100);
  // The peer neither writes nor reads: without the deadline both would
  // wait for ever (the socket has no time-outs).
  char c;
  auto r = stream.read(&c, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::ReadTimeout);
  const std::string big(8 << 20, 'x');
  auto w = stream.writeAll(big.data(), big.size());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), Error::WriteTimeout);
  // Lifted, the stream waits for the peer again.
  stream.setDeadline(net::io::kNoDeadline);
  ASSERT_EQ(::send(fds[1], "y", 1, 0), 1);
  r = stream.read(&c, 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1u);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
