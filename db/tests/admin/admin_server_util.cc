/*
 * Runs a real server process for a test and reduces each wire reply to a small value that can be
 * compared and printed. Constructing AdminServer writes the configuration, starts the process and
 * logs in; admin() and data() then send over the one connection held in admin_, so a test checks
 * started() before it sends anything. Helpers that return a string turn failure into an empty one,
 * and canLogin probes over a connection of its own, leaving admin_ as it was.
 */
#include "db/tests/admin/admin_server_util.h"

#include <ostream>

#include "lib/utils/coding.h"

namespace admin_test {

std::ostream& operator<<(std::ostream& os, const Answer& a) {
  return os << "{status " << a.status << ", data " << a.data << "}";
}

Answer answerOf(const utils::Result<wire_test::WireReply>& reply) {
  // A call that got no reply becomes status -1 with the error's name in angle brackets, so a
  // failed comparison prints the cause.
  if (!reply) return Answer{-1, "<" + std::string(utils::errorName(reply.error())) + ">"};
  return Answer{static_cast<int>(reply->status), reply->data ? *reply->data : "-"};
}

Answer ok(std::string data) { return Answer{0, std::move(data)}; }
Answer plainErr() { return Answer{1, "-"}; }
Answer errorAnswer(op::Status status, int code, std::string_view name, std::string_view message) {
  return Answer{static_cast<int>(status), errorJson(code, name, message)};
}
const Answer kInternal =
    errorAnswer(op::Status::server_error, 1500, "internal_error", "internal_error");

AdminServer::AdminServer(wire_test::ServerSettings settings) {
  process_.writeConfig(settings);
  started_ = process_.start() && loginAdmin(wire_test::defaultAdminKey());
}

bool AdminServer::loginAdmin(std::string_view key) {
  auto c = wire_test::WireClient::connect(process_.port());
  if (!c) return false;
  // The new connection replaces the old one before the login is tried, so a refused login still
  // leaves admin_ pointing at it, not logged in.
  admin_ = std::make_unique<wire_test::WireClient>(std::move(*c));
  auto r = admin_->login("admin", key);
  return r && r->status == op::Status::ok;
}

wire_test::WireClient AdminServer::connect() {
  auto c = wire_test::WireClient::connect(process_.port());
  return std::move(*c);
}

Answer AdminServer::admin(const aop::Operation& op) { return answerOf(admin_->callAdmin(op)); }
Answer AdminServer::data(const op::Operation& op) { return answerOf(admin_->call(op)); }

std::string AdminServer::createUser(std::string_view name, uint8_t role) {
  const Answer a = data(op::Create{op::DocType::User, "", userPayload(name, role), false, std::nullopt});
  return a.status == 0 && a.data != "-" ? a.data : std::string();
}

bool AdminServer::canLogin(std::string_view uid, std::string_view key) {
  auto c = wire_test::WireClient::connect(process_.port());
  if (!c) return false;
  auto r = c->login(uid, key);
  return r && r->status == op::Status::ok;
}

std::string AdminServer::insert(std::string_view ns, std::string_view doc) {
  const Answer a = data(op::Insert{ns, doc, true});
  return a.status == 0 ? wire_test::keyOfInsertReply(a.data) : std::string();
}

std::string AdminServer::read(std::string_view ns, std::string_view key) {
  const Answer a = data(op::Read{ns, wire_test::parseKeyText(key)});
  // The reply puts a "key" string element (42 bytes with its framing)
  // before the stored document's elements.
  if (a.status != 0 || a.data.size() < 47) return "";
  // Rebuilds the stored document under a new length prefix: a reply of 58 bytes gives length 58 -
  // 42 = 16, made of 4 length bytes and the 12 bytes from offset 46 on.
  std::string doc(4, '\0');
  const uint32_t len = static_cast<uint32_t>(a.data.size() - 42);
  for (int i = 0; i < 4; ++i) doc[i] = static_cast<char>((len >> (8 * i)) & 0xFF);
  doc += a.data.substr(46);
  return doc;
}

bool AdminServer::restart(std::string_view admin_key) {
  // The server may close the connection before it replies; waitExit below
  // says whether it stopped.
  (void)admin_->callAdmin(aop::Shutdown{});
  // Dropped before the wait, so admin_ is empty when the exit or the new start fails, and admin()
  // and data() cannot be used then.
  admin_.reset();
  if (process_.waitExit() != 0) return false;
  return process_.start() && loginAdmin(admin_key);
}

}  // namespace admin_test
