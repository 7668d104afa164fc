#pragma once
// The workbench's client of the admin protocol: one request packet, one
// reply packet per operation (backup, restore, statistics, garbage
// collection, export, import, configuration, mode, create, drop, users,
// flush, truncate).
//
// Two modes, fixed by the constructor:
//  - borrowed (init): packets go over an already connected and logged-in
//    data client, through its sendOp, serialised with its own exchanges;
//  - own socket (initDirect + connect): the admin client opens its own
//    connection from a connection string (same form as the data client's,
//    TLS and its certificate check included) and logs in on it.
// Every exchange is bounded by the data client's operation time-out; a
// failed exchange closes the connection (see OrvaneClient), so a late reply
// is never taken as the answer to a later request.
//
// Request packets are the admin flavour: checksum, packet_length and
// timestamp written as 0, packet_id counting from 0 per admin client; a
// request packet longer than kMaxRequestBytes fails with OutOfMemory and
// nothing is sent.
//
// Results: every operation returning text returns a copy owned by the
// caller. A decoded reply from doOperation points into the admin client's
// last reply and stays valid until its next operation.
//
// Thread-safety: none of its own; one thread at a time (the owner — pool
// entry, records store or scheduler task — serialises its use). The own
// connection's interrupt group (see OrvaneClient) may interrupt it from any
// thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/orvane_client/client.h"
#include "lib/proto/operation.h"
#include "lib/proto/protoa/operation.h"
#include "lib/proto/protoa/packet.h"
#include "lib/utils/buffer.h"
#include "lib/utils/error.h"

namespace tasks::admin_client {

inline constexpr size_t kMaxRequestBytes = 65'536;

// A connection string as the own-socket connect reads it (views into it).
struct ConnParts {
  std::string_view host;
  uint16_t port = 0;
  std::string_view uid;
  std::string_view key;
};

// Host, port, uid and key of a connection string. Fails with
// ConnectionFailed when the address segment has no ":" or a bad port.
[[nodiscard]] utils::Result<ConnParts> parseConnString(std::string_view conn_str);

class AdminClient {
 public:
  // Borrowed mode over `client`, which must outlive the admin client.
  static std::unique_ptr<AdminClient> init(orvane_client::OrvaneClient& client);
  // Own-socket mode, not yet connected.
  static std::unique_ptr<AdminClient> initDirect();
  ~AdminClient();
  AdminClient(const AdminClient&) = delete;
  AdminClient& operator=(const AdminClient&) = delete;

  // Own-socket mode: sets the time limits of the own connection (before
  // connect).
  void setTimeoutConfig(const orvane_client::TimeoutConfig& config);
  // Own-socket mode: the own connection joins `group` (before connect), so
  // interrupting the group ends its exchanges with Canceled.
  void setInterruptGroup(std::shared_ptr<orvane_client::InterruptGroup> group);
  // Own-socket mode: connects and logs in. Fails with ConnectionFailed for
  // an unreadable string or a host that is not an IPv4 literal (or without
  // own socket); else with the data client's connect error, so the caller
  // can say why: the TCP connect's or TLS handshake's, InvalidCredentials
  // or AccountLockedOut for a refused login, InvalidResponse for a login
  // refused otherwise (the server's text of a refusal in lastError()), or
  // the login exchange's. On failure there is no socket.
  [[nodiscard]] utils::Result<void> connect(std::string_view conn_str);
  // Own-socket mode: closes the connection.
  void disconnect();

  // Sends one admin operation and returns the decoded reply (admin
  // flavour). Errors: OutOfMemory (request too large), ConnectionFailed (no
  // connection), ConnectionReset, Timeout, ReadTimeout, WriteTimeout,
  // InvalidResponse (reply length above 256 MiB), InvalidData (malformed
  // reply). On failure the previous reply stays as last response.
  [[nodiscard]] utils::Result<protoa::packet::Packet> doOperation(
      const protoa::operation::Operation& op);

  // ---- operations -----------------------------------------------------------
  // Data rule: a copy of the ok reply's data; ServerError for an error
  // status, InvalidResponse for an ok reply without data (both for backup,
  // restore, setMode, listVlogs, collect, stats, exportManifest,
  // importManifest, getConfig; regenerateKey, createUser and
  // createUserWithKey fail with ServerError and InvalidResponse likewise).
  [[nodiscard]] utils::Result<std::string> backup(std::string_view path);
  [[nodiscard]] utils::Result<std::string> restore(std::string_view backup_path,
                                                   std::string_view target_path);
  [[nodiscard]] utils::Result<std::string> setMode(bool online);
  [[nodiscard]] utils::Result<std::string> listVlogs();
  // `vlogs`: the value-log selection, one id per byte, sent unchanged.
  [[nodiscard]] utils::Result<std::string> collect(std::string_view vlogs);
  // Always asks for every kind of statistics (AllStats).
  [[nodiscard]] utils::Result<std::string> stats();
  // Sends {"manifest": manifest[, "query_json": query]}.
  [[nodiscard]] utils::Result<std::string> exportManifest(
      std::string_view manifest, std::optional<std::string_view> query = std::nullopt);
  [[nodiscard]] utils::Result<std::string> importManifest(std::string_view manifest);
  [[nodiscard]] utils::Result<std::string> getConfig();
  [[nodiscard]] utils::Result<std::string> regenerateKey(std::string_view uid);
  // The new user's API key.
  [[nodiscard]] utils::Result<std::string> createUser(std::string_view username, uint8_t role);
  [[nodiscard]] utils::Result<std::string> createUserWithKey(std::string_view username,
                                                             std::string_view key, uint8_t role);

  // Success rule: ServerError for an error status (its data, the server's
  // reason, in lastError()).
  // The server's note on success (a change applied onto a config.yaml edited
  // since the server read it names the edited keys), when it gives one.
  [[nodiscard]] utils::Result<std::optional<std::string>> setConfig(std::string_view config);
  // Promote (to a command node) and Demote (to a query node); a refusal's
  // text in lastError(). The server's note on success, as setConfig's.
  [[nodiscard]] utils::Result<std::optional<std::string>> promote();
  [[nodiscard]] utils::Result<std::optional<std::string>> demote();
  [[nodiscard]] utils::Result<void> flush();
  [[nodiscard]] utils::Result<void> truncate();
  [[nodiscard]] utils::Result<void> saveStats(std::string_view store_ns, std::string_view data);
  [[nodiscard]] utils::Result<void> updateUser(std::string_view uid, uint8_t role);

  // Create rule: InvalidResponse (and a "Create failed: " log line) for an
  // error status. A store's description travels as the request's metadata,
  // where the server takes it from.
  [[nodiscard]] utils::Result<void> create(const operation::Store& store);
  [[nodiscard]] utils::Result<void> create(const operation::Index& index);
  // Stores `document` (BSON) in the workbench store `store_ns`; the reply's
  // data ({"key":"..."}) when there is any.
  [[nodiscard]] utils::Result<std::optional<std::string>> putService(std::string_view store_ns,
                                                                     std::string_view document);
  [[nodiscard]] utils::Result<void> drop(operation::DocType doc_type, std::string_view name);

  // The server's error text when the latest operation was refused with one
  // under the data or the create rule (a backup, export, import, create,
  // ...), or the latest connect's login; cleared at the start of every
  // operation and connect.
  const std::optional<std::string>& lastError() const { return last_error_; }
  // The raw bytes of the last reply packet.
  const std::optional<std::string>& lastResponse() const { return last_response_; }
  uint32_t nextPacketId() const { return packet_id_; }

 private:
  AdminClient();

  [[nodiscard]] utils::Result<std::string> dataRule(const protoa::operation::Operation& op,
                                                    std::string_view log_prefix = {});
  // As successRule, keeping the data of a success reply when it has any.
  [[nodiscard]] utils::Result<std::optional<std::string>> noteRule(
      const protoa::operation::Operation& op);
  [[nodiscard]] utils::Result<void> successRule(const protoa::operation::Operation& op);
  [[nodiscard]] utils::Result<std::optional<std::string>> createRule(
      const protoa::operation::Operation& op, std::string_view log_prefix);
  // Create of a catalog record (store or index) under the create rule,
  // with `metadata` as the request's metadata.
  template <typename Record>
  [[nodiscard]] utils::Result<void> createRecord(operation::DocType doc_type, std::string_view ns,
                                                 const Record& record,
                                                 std::optional<std::string_view> metadata = {});

  orvane_client::OrvaneClient* client_ = nullptr;         // borrowed mode
  std::unique_ptr<orvane_client::OrvaneClient> own_;      // own-socket mode
  utils::buffer::Buffer buffer_;
  std::optional<std::string> last_response_;
  std::optional<std::string> last_error_;
  uint32_t packet_id_ = 0;
};

}  // namespace tasks::admin_client
