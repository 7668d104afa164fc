#include "lib/net/socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <string>

#include "lib/net/accept_backoff.h"
#include "lib/net/io.h"
#include "lib/utils/tests/descriptor_fill.h"

namespace {

using utils::Error;

uint32_t loopback() { return htonl(INADDR_LOOPBACK); }

// Closes the descriptor at the end of a test.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

sockaddr_in loopbackAddr(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = loopback();
  return sa;
}

// A non-blocking socket connected to 127.0.0.1:port, or the connect error.
utils::Result<int> dial(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(Error::IoError);
  const sockaddr_in sa = loopbackAddr(port);
  auto r = net::socket::connectWithin(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa), 5000);
  if (!r) {
    ::close(fd);
    return std::unexpected(r.error());
  }
  return fd;
}

TEST(Socket, ParseIp4) {
  struct Case {
    const char* text;
    utils::Result<uint32_t> want;
  };
  const Case cases[] = {
      {"127.0.0.1", htonl(0x7F000001)},
      {"0.0.0.0", 0u},
      {"255.255.255.255", 0xFFFFFFFFu},
      {"10.0.0.300", std::unexpected(Error::Overflow)},
      {"10.01.0.1", std::unexpected(Error::NonCanonical)},
      {"1.2.3.4.5", std::unexpected(Error::InvalidEnd)},
      {"1.2.3", std::unexpected(Error::Incomplete)},
      {"1.2.3.", std::unexpected(Error::Incomplete)},
      {"", std::unexpected(Error::Incomplete)},
      {"1..2.3", std::unexpected(Error::InvalidCharacter)},
      {"localhost", std::unexpected(Error::InvalidCharacter)},
      {" 1.2.3.4", std::unexpected(Error::InvalidCharacter)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(net::socket::parseIp4(c.text), c.want) << c.text;
  }
}

// A connect from a port to that same port, nobody listening there, meets
// itself; it is refused rather than taken for a server's answer.
TEST(Socket, AConnectionToItselfIsRefused) {
  uint16_t port = 0;
  {
    auto l = net::socket::listenIp4(loopback(), 0);
    ASSERT_TRUE(l);
    port = net::socket::localPort(*l);
    ::close(*l);
  }
  Fd c{::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  ASSERT_GE(c.fd, 0);
  const sockaddr_in sa = loopbackAddr(port);
  ASSERT_EQ(::bind(c.fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)), 0);
  EXPECT_EQ(net::socket::connectWithin(c.fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa),
                                       5000),
            utils::Result<void>(std::unexpected(Error::ConnectionRefused)));
}

TEST(Socket, ListenAcceptConnectRoundTrip) {
  auto l = net::socket::listenIp4(loopback(), 0);
  ASSERT_TRUE(l);
  Fd listener{*l};
  const uint16_t port = net::socket::localPort(listener.fd);
  ASSERT_NE(port, 0);

  auto c = dial(port);
  ASSERT_TRUE(c);
  Fd client{*c};
  net::socket::setBlocking(client.fd);
  auto a = net::socket::acceptConnection(listener.fd);
  ASSERT_TRUE(a);
  Fd served{*a};

  net::io::SocketStream to_server(client.fd);
  ASSERT_TRUE(to_server.writeAll("ping", 4));
  net::io::SocketStream from_client(served.fd);
  net::io::BufReader reader(from_client, 64);
  char got[4];
  ASSERT_TRUE(reader.readExact(got, sizeof got));
  EXPECT_EQ(std::string(got, sizeof got), "ping");

  // The port is taken for a second listener without SO_REUSEPORT.
  EXPECT_EQ(net::socket::listenIp4(loopback(), port).error(), Error::AddressInUse);
}

TEST(Socket, ReusePortListenersShareAPort) {
  auto first = net::socket::listenIp4(loopback(), 0, {.reuse_port = true});
  ASSERT_TRUE(first);
  Fd a{*first};
  auto second =
      net::socket::listenIp4(loopback(), net::socket::localPort(a.fd), {.reuse_port = true});
  ASSERT_TRUE(second);
  Fd b{*second};
}

TEST(Socket, ConnectToClosedPortIsRefused) {
  // A port that was just free: bind one, learn its number, close it.
  auto l = net::socket::listenIp4(loopback(), 0);
  ASSERT_TRUE(l);
  const uint16_t port = net::socket::localPort(*l);
  ::close(*l);
  EXPECT_EQ(dial(port).error(), Error::ConnectionRefused);
}

TEST(Socket, TimeOutsEndWaits) {
  auto l = net::socket::listenIp4(loopback(), 0);
  ASSERT_TRUE(l);
  Fd listener{*l};
  auto c = dial(net::socket::localPort(listener.fd));
  ASSERT_TRUE(c);
  Fd client{*c};

  // Nothing to read: a bounded wait gives up, a receive time-out fails the
  // read with ReadTimeout instead of blocking.
  EXPECT_FALSE(net::socket::waitFor(client.fd, POLLIN, 20));
  net::socket::setBlocking(client.fd);
  net::socket::setReceiveTimeout(client.fd, 50);
  net::io::SocketStream stream(client.fd);
  char buf[8];
  EXPECT_EQ(stream.read(buf, sizeof buf).error(), Error::ReadTimeout);
}

TEST(Socket, AcceptOnShutListenerFails) {
  auto l = net::socket::listenIp4(loopback(), 0);
  ASSERT_TRUE(l);
  Fd listener{*l};
  // How the servers stop their accept loops.
  ::shutdown(listener.fd, SHUT_RDWR);
  EXPECT_EQ(net::socket::acceptConnection(listener.fd).error(), Error::IoError);
}

// Out of descriptors, accept fails at once (it takes the descriptor
// before it waits): that is TooManyOpenFiles (not OutOfMemory), and a
// connection is taken once some are free.
TEST(Socket, AcceptWithoutAFreeDescriptorIsTooManyOpenFiles) {
  auto l = net::socket::listenIp4(loopback(), 0);
  ASSERT_TRUE(l);
  Fd listener{*l};
  utils_test::DescriptorFill fill;
  ASSERT_TRUE(fill.ok());
  EXPECT_EQ(net::socket::acceptConnection(listener.fd).error(), Error::TooManyOpenFiles);
  fill.release();
  auto c = dial(net::socket::localPort(listener.fd));
  ASSERT_TRUE(c);
  Fd client{*c};
  auto a = net::socket::acceptConnection(listener.fd);
  ASSERT_TRUE(a);
  Fd served{*a};
}

// Failures pause the loop longer and longer, up to a cap; only the first of
// a run, or a change of error, is to be logged; a success ends the run.
TEST(AcceptBackoff, PausesGrowAndOnlyARunsFirstFailureIsReported) {
  using std::chrono::milliseconds;
  using net::accept_backoff::kMaxAcceptPause;
  struct Case {
    Error error;  // IoError with `succeed`: an accept that succeeds instead
    bool succeed;
    milliseconds pause;
    bool report;
    uint64_t ended_run;
  };
  const Case cases[] = {
      {Error::TooManyOpenFiles, false, milliseconds(10), true, 0},
      {Error::TooManyOpenFiles, false, milliseconds(20), false, 0},
      {Error::TooManyOpenFiles, false, milliseconds(40), false, 0},
      {Error::TooManyOpenFiles, false, milliseconds(80), false, 0},
      {Error::OutOfMemory, false, milliseconds(160), true, 0},
      {Error::OutOfMemory, false, kMaxAcceptPause, false, 0},
      {Error::OutOfMemory, false, kMaxAcceptPause, false, 0},
      {Error::IoError, true, milliseconds(0), false, 7},
      {Error::IoError, true, milliseconds(0), false, 0},
      {Error::OutOfMemory, false, milliseconds(10), true, 0},
  };
  net::accept_backoff::AcceptBackoff backoff;
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(i++);
    if (c.succeed) {
      EXPECT_EQ(backoff.succeeded(), c.ended_run);
      continue;
    }
    const auto step = backoff.failed(c.error);
    EXPECT_EQ(step.pause, c.pause);
    EXPECT_EQ(step.report, c.report);
  }
}

}  // namespace
