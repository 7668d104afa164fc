#pragma once
// Test helpers for the admin operations against the real server: a running
// server with an admin connection, request builders and reply checks.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "db/tests/wire/server_process_util.h"
#include "db/tests/wire/wire_client_util.h"
#include "lib/proto/operation.h"
#include "lib/proto/protoa/operation.h"

namespace admin_test {

namespace op = proto::operation;
namespace aop = proto::protoa::operation;

using wire_test::errorJson;
using wire_test::indexPayload;
using wire_test::userPayload;

// A reply reduced to what the tests compare: the status number and the
// data as text ("-" when the reply carries no data).
struct Answer {
  int status = -1;
  std::string data = "-";
  bool operator==(const Answer&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Answer& a);
Answer answerOf(const utils::Result<wire_test::WireReply>& reply);

// Shorthands for the fixed answers the admin operations give.
Answer ok(std::string data = "-");
Answer plainErr();
Answer errorAnswer(op::Status status, int code, std::string_view name, std::string_view message);
// What an operation that failed inside the server answers.
extern const Answer kInternal;

// A server started in its own directory, with a logged-in admin connection.
class AdminServer {
 public:
  explicit AdminServer(wire_test::ServerSettings settings = {});

  bool started() const { return started_; }
  wire_test::ServerProcess& process() { return process_; }
  wire_test::WireClient& admin() { return *admin_; }

  // A new connection, logged in as `uid` with `key` when given.
  wire_test::WireClient connect();
  // The admin operation's answer on the admin connection.
  Answer admin(const aop::Operation& op);
  // The data operation's answer on the admin connection.
  Answer data(const op::Operation& op);

  // Creates a user with `role` and returns its key ("" on failure).
  std::string createUser(std::string_view name, uint8_t role);
  // True when `uid` can log in with `key` on a new connection.
  bool canLogin(std::string_view uid, std::string_view key);

  // Inserts `doc` into `ns` (created when missing); the key's 32-digit text.
  std::string insert(std::string_view ns, std::string_view doc);
  // Reads the document of key text `key` from `ns`: the stored document
  // (without the leading "key" element of the reply), or "" when the read
  // does not answer ok.
  std::string read(std::string_view ns, std::string_view key);

  // Stops the server with Shutdown, starts it again on the same directory
  // and logs in again with `admin_key`.
  bool restart(std::string_view admin_key = wire_test::defaultAdminKey());
  // Replaces the admin connection with a new one logged in with `key`.
  bool loginAdmin(std::string_view key);

 private:
  wire_test::ServerProcess process_;
  std::unique_ptr<wire_test::WireClient> admin_;
  bool started_ = false;
};

}  // namespace admin_test
