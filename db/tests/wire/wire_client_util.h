#pragma once
// Test helper: a small client of the wire protocol, plain or TLS 1.3. It
// frames and encodes packets with the project's own codec and reads reply
// frames back, and it can also send raw bytes, so tests can drive the
// server with malformed or oversized frames.

#include <openssl/ssl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/proto/operation.h"
#include "lib/proto/protoa/operation.h"
#include "lib/utils/error.h"

namespace wire_test {

// Default key of the first admin user.
std::string_view defaultAdminKey();

struct WireReply {
  uint32_t frame_length = 0;
  uint64_t checksum = 0;
  uint32_t packet_length = 0;
  uint32_t packet_id = 0;
  int64_t timestamp = 0;
  bool batch = false;
  proto::operation::Status status = proto::operation::Status::ok;
  std::optional<std::string> data;  // Reply
  std::vector<std::string> results;  // BatchReply
};

class WireClient {
 public:
  // Connects to 127.0.0.1:`port`, with a TLS 1.3 handshake when `tls`.
  static utils::Result<WireClient> connect(uint16_t port, bool tls = false);
  // The same from the loopback address `source` (e.g. "127.0.0.2"), so a
  // test can play clients on different addresses.
  static utils::Result<WireClient> connectFrom(uint16_t port, const char* source,
                                               bool tls = false);
  WireClient(WireClient&& other) noexcept;
  WireClient& operator=(WireClient&& other) noexcept;
  ~WireClient();

  // Sends one data / admin packet and reads its reply.
  utils::Result<WireReply> call(const proto::operation::Operation& op);
  utils::Result<WireReply> callAdmin(const proto::protoa::operation::Operation& op);
  // Authenticate; the reply as it came.
  utils::Result<WireReply> login(std::string_view uid, std::string_view key);
  // Logs in as the first admin with the default key and expects success.
  bool loginAdmin();

  // Sends one data packet without reading its reply.
  utils::Result<void> sendRawPacket(const proto::operation::Operation& op);
  // Sends bytes as they are.
  utils::Result<void> sendRaw(std::string_view bytes);
  // Reads one reply frame.
  utils::Result<WireReply> readReply();
  // True when the server closes the connection (a read returns end of
  // stream, or fails) before the wait gives up (lib/utils/tests/wait.h).
  bool closedByPeer();

  uint32_t lastPacketId() const { return next_id_ - 1; }
  int fd() const { return fd_; }

 private:
  WireClient(int fd, SSL_CTX* ctx, SSL* ssl) : fd_(fd), ctx_(ctx), ssl_(ssl) {}
  utils::Result<void> readExact(char* dst, size_t n);
  void close();

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  uint32_t next_id_ = 1;
};

// The frame of `packet`: its 4-byte length, then the packet.
std::string frame(std::string_view packet);
// A length prefix announcing `n` bytes, then `body` (which may be shorter).
std::string prefixed(uint32_t n, std::string_view body);
// A data packet with the given id and tag and `payload` after the header.
std::string rawPacket(uint32_t id, uint8_t tag, std::string_view payload = "");
// A data frame for `operation` under packet id `id`; empty when it cannot
// be encoded.
std::string dataFrame(const proto::operation::Operation& operation, uint32_t id);

// One BSON document {"name": text, "n": int32} padded with a "pad" string to
// at least `size` bytes.
std::string makeDoc(std::string_view name, int32_t n, size_t size = 0);
// The "key" text of a document reply ("key" is its first element).
std::string keyOfDocReply(std::string_view doc);
// The 32-digit key text of an Insert reply {"key":"..."}.
std::string keyOfInsertReply(std::string_view json);
// The key of an Insert reply as a number.
proto::operation::u128 parseKeyText(std::string_view hex);
// Reads each of `keys` (key texts) from `store` through `client`: the
// position of the first that does not read back as that document, or -1
// when every one does.
int firstKeyNotReadBack(WireClient& client, std::string_view store,
                        const std::vector<std::string>& keys);

// The JSON error object of a failed request.
std::string errorJson(int code, std::string_view name, std::string_view message);
// The payload of a user Create: an encoded user record, with `key` as the
// requested key when not empty.
std::string userPayload(std::string_view name, uint8_t role, std::string_view key = "");
// The payload of an index Create: an encoded index record.
std::string indexPayload(std::string_view field, proto::operation::FieldType type);

}  // namespace wire_test
