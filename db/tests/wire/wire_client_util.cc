/*
 * Opens a loopback TCP connection, optionally wrapped in OpenSSL, and moves length-prefixed frames
 * over it in both directions. A request takes the next packet id, is serialized behind a 4-byte
 * prefix by frameOf and leaves through sendRaw; readReply reads the prefix, then the body, and
 * flattens either kind of reply into one WireReply. A null `ssl_` selects the plain socket calls,
 * so both modes share the same paths. The free functions build frames, payloads and documents for
 * tests and pick keys out of replies.
 */
#include "db/tests/wire/wire_client_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "db/src/security/security.h"
#include "lib/bson/document.h"
#include "lib/bson/encoder.h"
#include "lib/proto/frame.h"
#include "lib/proto/packet.h"
#include "lib/proto/protoa/packet.h"
#include "lib/utils/buffer.h"
#include "lib/utils/coding.h"
#include "lib/utils/tests/wait.h"
#include "lib/utils/time.h"

namespace wire_test {

namespace op = proto::operation;
using utils::Error;
using utils::fail;
using utils::Result;

std::string_view defaultAdminKey() { return security::security::kDefaultAdminKey; }

Result<WireClient> WireClient::connect(uint16_t port, bool tls) {
  return connectFrom(port, "127.0.0.1", tls);
}

Result<WireClient> WireClient::connectFrom(uint16_t port, const char* source, bool tls) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error::IoError);
  // The port stays 0, so bind fixes only the source address and the kernel picks a free port.
  sockaddr_in from{};
  from.sin_family = AF_INET;
  if (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0) {
    ::close(fd);
    return fail(Error::IoError);
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    // Every connect failure is reported as ConnectionRefused, whatever errno says.
    return fail(Error::ConnectionRefused);
  }
  // Without this, Nagle's algorithm could hold back a small frame until earlier data is
  // acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  if (!tls) return WireClient(fd, nullptr, nullptr);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  // The handshake goes on whatever the certificate check finds, so a self-signed server
  // certificate will do.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) != 1) {
    // OpenSSL's error queue belongs to the thread; entries left here could confuse a later call on
    // another connection.
    ERR_clear_error();
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
    return fail(Error::TlsHandshakeFailed);
  }
  return WireClient(fd, ctx, ssl);
}

WireClient::WireClient(WireClient&& o) noexcept
    : fd_(o.fd_), ctx_(o.ctx_), ssl_(o.ssl_), next_id_(o.next_id_) {
  // The emptied source makes its own close() do nothing, so each handle is released once.
  o.fd_ = -1;
  o.ctx_ = nullptr;
  o.ssl_ = nullptr;
}

WireClient& WireClient::operator=(WireClient&& o) noexcept {
  if (this != &o) {
    // Releases the handles held so far before taking over the others; the self-move test above
    // keeps this from freeing the ones about to be kept.
    close();
    fd_ = o.fd_;
    ctx_ = o.ctx_;
    ssl_ = o.ssl_;
    next_id_ = o.next_id_;
    o.fd_ = -1;
    o.ctx_ = nullptr;
    o.ssl_ = nullptr;
  }
  return *this;
}

WireClient::~WireClient() { close(); }

void WireClient::close() {
  // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it and it needs
  // its own ::close. No SSL_shutdown is sent first.
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
  ssl_ = nullptr;
  ctx_ = nullptr;
  fd_ = -1;
}

Result<void> WireClient::sendRaw(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n;
    if (ssl_ != nullptr) {
      n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
      if (n <= 0) return fail(Error::ConnectionReset);
    } else {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
      // would end the test process. A short write is handled by the loop.
      n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) return fail(Error::ConnectionReset);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> WireClient::readExact(char* dst, size_t n) {
  while (n > 0) {
    ssize_t r = ssl_ != nullptr ? SSL_read(ssl_, dst, static_cast<int>(n)) : ::recv(fd_, dst, n, 0);
    // End of stream (0) is a failure too, because `n` bytes are still owed here.
    if (r <= 0) return fail(Error::ConnectionClosed);
    dst += r;
    n -= static_cast<size_t>(r);
  }
  return {};
}

Result<WireReply> WireClient::readReply() {
  char prefix[4];
  ORV_TRY(readExact(prefix, 4));
  // The prefix counts the packet only, not its own 4 bytes.
  const uint32_t n = utils::coding::decodeFixed<uint32_t>(reinterpret_cast<uint8_t*>(prefix));
  std::string body(n, '\0');
  ORV_TRY(readExact(body.data(), n));
  auto packet = proto::packet::Packet::deserialize(body);
  if (!packet) return fail(packet.error());
  WireReply r;
  r.frame_length = n;
  r.checksum = packet->checksum;
  r.packet_length = packet->packet_length;
  r.packet_id = packet->packet_id;
  r.timestamp = packet->timestamp;
  if (const auto* reply = std::get_if<op::Reply>(&packet->op)) {
    r.status = reply->status;
    if (reply->data) r.data = std::string(*reply->data);
  } else if (const auto* batch = std::get_if<op::BatchReply>(&packet->op)) {
    r.batch = true;
    r.status = batch->status;
    for (auto s : batch->results) r.results.emplace_back(s);
  } else {
    // A packet that decodes but is neither kind of reply is refused.
    return fail(Error::InvalidResponse);
  }
  return r;
}

namespace {

// Encodes a packet of either flavour as one frame.
template <typename Packet>
Result<std::string> frameOf(const Packet& p) {
  // Starts small: most packets are tiny, and a mebibyte per packet made
  // the sanitizer's allocator map and unmap memory for every request.
  for (size_t cap = size_t{1} << 16;; cap *= 8) {
    utils::buffer::Buffer buf(cap);
    // Reserves the place of the frame prefix, filled in below once the size is known.
    if (!buf.writeInt<uint32_t>(0)) return fail(Error::OutOfMemory);
    auto bytes = p.serialize(buf);
    if (!bytes) {
      // Any serialize error leads to another try with a buffer eight times as large: 2^16, 2^19,
      // 2^22, 2^25, 2^28, then 2^31 bytes. Only the failure at 2^31 passes this test and is
      // returned.
      if (cap >= (size_t{1} << 30)) return fail(bytes.error());
      continue;
    }
    // The written bytes include the placeholder: 104 bytes give a size of 100. That number goes
    // into both the frame prefix and the packet's own length field, which lies 4 bytes further on
    // than its offset in the packet.
    const auto size = static_cast<uint32_t>(bytes->size() - 4);
    utils::coding::encodeFixed<uint32_t>(buf.data(), size);
    utils::coding::encodeFixed<uint32_t>(buf.data() + 4 + proto::wire::kLengthOffset, size);
    return std::string(buf.writtenView());
  }
}

}  // namespace

Result<void> WireClient::sendRawPacket(const op::Operation& operation) {
  proto::packet::Packet p;
  p.op = operation;
  // The id is used up even if encoding or sending then fails; callAdmin draws from the same
  // counter.
  p.packet_id = next_id_++;
  p.timestamp = utils::time::nowMillis();
  auto frame = frameOf(p);
  if (!frame) return fail(frame.error());
  return sendRaw(*frame);
}

std::string frame(std::string_view packet) {
  return prefixed(static_cast<uint32_t>(packet.size()), packet);
}

std::string prefixed(uint32_t n, std::string_view body) {
  std::string out(4, '\0');
  utils::coding::encodeFixed<uint32_t>(reinterpret_cast<uint8_t*>(out.data()), n);
  out.append(body);
  return out;
}

std::string rawPacket(uint32_t id, uint8_t tag, std::string_view payload) {
  // Header bytes not written below stay zero. The result has no frame prefix; frame() adds it.
  std::string p(proto::wire::kHeaderSize, '\0');
  auto* bytes = reinterpret_cast<uint8_t*>(p.data());
  utils::coding::encodeFixed<uint64_t>(bytes, 0x1122334455667788);
  utils::coding::encodeFixed<uint32_t>(bytes + proto::wire::kLengthOffset,
                                       static_cast<uint32_t>(p.size() + payload.size()));
  utils::coding::encodeFixed<uint32_t>(bytes + proto::wire::kPacketIdOffset, id);
  p[proto::wire::kTagOffset] = static_cast<char>(tag);
  p.append(payload);
  return p;
}

// Takes the id from the caller and sets no timestamp, so no client or counter is involved.
std::string dataFrame(const op::Operation& operation, uint32_t id) {
  proto::packet::Packet p;
  p.op = operation;
  p.packet_id = id;
  auto bytes = frameOf(p);
  return bytes ? std::move(*bytes) : std::string();
}

Result<WireReply> WireClient::call(const op::Operation& operation) {
  ORV_TRY(sendRawPacket(operation));
  // Returns the next frame to arrive without comparing packet ids, so replies to earlier
  // sendRawPacket calls must be read first.
  return readReply();
}

Result<WireReply> WireClient::callAdmin(const proto::protoa::operation::Operation& operation) {
  proto::protoa::packet::Packet p;
  p.op = operation;
  p.packet_id = next_id_++;
  p.timestamp = utils::time::nowMillis();
  auto frame = frameOf(p);
  if (!frame) return fail(frame.error());
  ORV_TRY(sendRaw(*frame));
  return readReply();
}

Result<WireReply> WireClient::login(std::string_view uid, std::string_view key) {
  return call(op::Authenticate{uid, key});
}

bool WireClient::loginAdmin() {
  auto r = login("admin", defaultAdminKey());
  return r && r->status == op::Status::ok && r->data && r->data->size() == 32;
}

bool WireClient::closedByPeer() {
  bool closed = false;
  utils_test::waitFor([&] {
    // A zero timeout makes each try return at once; waitFor does the waiting.
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, 0) <= 0) return false;
    // A byte that does arrive is dropped and the wait goes on, so read any reply still wanted
    // before calling this.
    char c;
    ssize_t r = ssl_ != nullptr ? SSL_read(ssl_, &c, 1) : ::recv(fd_, &c, 1, 0);
    closed = r <= 0;
    return closed;
  });
  return closed;
}

std::string makeDoc(std::string_view name, int32_t n, size_t size) {
  bson::BsonDocument doc;
  (void)doc.putString("name", name);
  (void)doc.putInt32("n", n);
  // The padding text fills what remains: with a base of 25 and a size of 100 it is 65 characters,
  // as 25 + 10 + 65 = 100. The default size of 0 adds no padding.
  const size_t base = doc.data().size();
  // A string element costs 10 bytes besides its text: type, "pad\0",
  // length and the closing NUL.
  if (size >= base + 10) (void)doc.putString("pad", std::string(size - base - 10, 'x'));
  return doc.release();
}

std::string keyOfDocReply(std::string_view doc) {
  auto d = bson::BsonDocument::init(doc);
  if (!d) return {};
  auto key = d->getString("key");
  // The first test catches a failed lookup, the second a lookup that found no value; both give an
  // empty text.
  if (!key || !*key) return {};
  return std::string(**key);
}

std::string keyOfInsertReply(std::string_view json) {
  const auto at = json.find("\"key\":\"");
  if (at == std::string_view::npos) return {};
  // Skips the 7 characters of the search text; substr returns fewer than 32 if the reply ends
  // early.
  return std::string(json.substr(at + 7, 32));
}

op::u128 parseKeyText(std::string_view hex) {
  op::u128 v = 0;
  for (char c : hex) {
    // Each digit adds four bits: "1f" gives 1, then 16 + 15 = 31. Digits must be lowercase, and 32
    // of them fill the number exactly.
    v <<= 4;
    v |= static_cast<op::u128>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  return v;
}

int firstKeyNotReadBack(WireClient& client, std::string_view store,
                        const std::vector<std::string>& keys) {
  for (size_t i = 0; i < keys.size(); ++i) {
    auto r = client.call(op::Read{store, parseKeyText(keys[i])});
    // The key inside the document is compared, so an ok reply carrying another document counts as
    // a miss.
    if (!r || r->status != op::Status::ok || !r->data || keyOfDocReply(*r->data) != keys[i]) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// The name and message go in unescaped, so they must not contain quotes, backslashes or control
// characters.
std::string errorJson(int code, std::string_view name, std::string_view message) {
  return "{\"code\":" + std::to_string(code) + ",\"error\":\"" + std::string(name) +
         "\",\"message\":\"" + std::string(message) + "\"}";
}

std::string userPayload(std::string_view name, uint8_t role, std::string_view key) {
  op::User u;
  u.username = std::string(name);
  // The requested key travels in the password_hash field of the record.
  u.password_hash = std::string(key);
  u.role = role;
  bson::encoder::Encoder enc;
  auto bytes = enc.encode(u);
  return bytes ? *bytes : std::string();
}

std::string indexPayload(std::string_view field, op::FieldType type) {
  op::Index i;
  i.field = std::string(field);
  i.field_type = type;
  bson::encoder::Encoder enc;
  auto bytes = enc.encode(i);
  // An encoding failure shows up as an empty payload, as in userPayload.
  return bytes ? *bytes : std::string();
}

}  // namespace wire_test
