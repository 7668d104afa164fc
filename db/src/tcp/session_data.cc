// The data path of a session: the gate, then the operations the session
// serves itself (Authenticate, Logout, List, Create), then the dispatcher.

#include <poll.h>

#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "db/src/engine/dispatch.h"
#include "db/src/engine/engine.h"
#include "db/src/tcp/server.h"
#include "db/src/tcp/session.h"
#include "lib/bson/decoder.h"
#include "lib/bson/encoder.h"
#include "lib/net/socket.h"
#include "lib/utils/log.h"
#include "lib/utils/time.h"

namespace tcp::server {

namespace op = proto::operation;
namespace security = security::security;
using utils::Error;
using utils::fail;
using utils::Result;

namespace {

// How an operation uses the namespace it names.
enum class NamespaceUse {
  // Reads or writes the store's documents (a service record included).
  documents,
  // Lists catalog entries under the name: names and settings, no documents.
  listing,
  // Creates the store or an index of it.
  catalog,
};

struct NamedNamespace {
  std::string_view ns;
  NamespaceUse use;
};

// The namespace an operation names, for the reserved-name checks; nothing
// for the operations that name none.
std::optional<NamedNamespace> namedNamespace(const op::Operation& operation) {
  return std::visit(
      [](const auto& p) -> std::optional<NamedNamespace> {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, op::Insert> || std::is_same_v<P, op::BatchInsert> ||
                      std::is_same_v<P, op::Read> || std::is_same_v<P, op::Update> ||
                      std::is_same_v<P, op::Delete> || std::is_same_v<P, op::Query> ||
                      std::is_same_v<P, op::Aggregate> || std::is_same_v<P, op::Scan> ||
                      std::is_same_v<P, op::Range>) {
          return NamedNamespace{p.store_ns, NamespaceUse::documents};
        } else if constexpr (std::is_same_v<P, op::List>) {
          if (!p.ns) return std::nullopt;
          return NamedNamespace{*p.ns, NamespaceUse::listing};
        } else if constexpr (std::is_same_v<P, op::Create>) {
          // A service record is stored as a document of `ns`.
          if (p.doc_type == op::DocType::Service) {
            return NamedNamespace{p.ns, NamespaceUse::documents};
          }
          if (p.doc_type == op::DocType::Store || p.doc_type == op::DocType::Index) {
            return NamedNamespace{p.ns, NamespaceUse::catalog};
          }
          return std::nullopt;
        } else {
          return std::nullopt;
        }
      },
      operation);
}

// A listing filtered to system names would show what the data operations
// refuse to touch; stores and indexes with such names are the engine's
// concern.
bool refusedAsSystem(const NamedNamespace& n) {
  return n.use != NamespaceUse::catalog && isReservedNamespace(n.ns);
}

// The workbench's record stores are for admins: their documents, and the
// making of the store or an index on it (which would let a writer stand a
// unique index in the workbench's way). Their names may be listed: they
// are the same on every server and hold nothing.
bool keptForAdmins(const NamedNamespace& n) {
  return n.use != NamespaceUse::listing && op::isWorkbenchRecordStore(n.ns);
}

// The permission a Query needs beyond read: that of the change its text
// asks for. A malformed change is still a change: a reader is refused it
// rather than told how it is malformed.
std::optional<security::PermissionType> queryChangePermission(
    ::engine::dispatch::QueryAction action) {
  using A = ::engine::dispatch::QueryAction;
  switch (action) {
    case A::delete_docs:
      return security::PermissionType::delete_;
    case A::update_docs:
    case A::bad_mutation:
    case A::read_beside_change:
      return security::PermissionType::write;
    case A::documents:
    case A::count:
    case A::aggregate:
    case A::refused:
      break;
  }
  return std::nullopt;
}

// Hands a created user to the replication manager, so the query node
// registers it with the same key. The user record carries the stored
// "hash:salt" text, never the key itself, which would otherwise lie in
// the replication log and travel in clear.
void shipUserCreated(::engine::engine::Engine& engine, std::string_view name,
                     std::string_view password_hash, security::Role role) {
  if (!engine.hasReplication()) return;
  op::User record;
  record.username = std::string(name);
  record.password_hash = std::string(password_hash);
  record.role = static_cast<uint8_t>(role);
  record.created_at = utils::time::nowMillis();
  bson::encoder::Encoder enc;
  auto doc = enc.encode(record);
  if (!doc) {
    utils::log::error(kScope, "create_user: cannot encode %s for replication: %s",
                      utils::log::quoted(name).c_str(),
                      utils::log::errorText(doc.error()));
    return;
  }
  ::engine::engine::ShipRecord shipped;
  shipped.store_ns = name;
  shipped.timestamp = record.created_at;
  shipped.data = *doc;
  shipped.op_kind = ::engine::engine::ShipKind::create_user;
  engine.ship(shipped);
}

// Logs why a login got no `max_sessions` place. Through the budget of
// lines strangers can cause: a user looping logins beyond its share would
// otherwise write a line per try.
void logRefusedPlace(Server& server, const std::string& peer, Server::Place place,
                     const std::string& name) {
  const char* why = nullptr;
  switch (place) {
    case Server::Place::full:
      why = "max connections reached";
      break;
    case Server::Place::admins_only:
      why = "only the places kept for admins are left";
      break;
    case Server::Place::user_full:
      why = "the user holds its share of sessions";
      break;
    case Server::Place::address_full:
      why = "the address holds its share of sessions";
      break;
    case Server::Place::taken:
    case Server::Place::displaced:
      // A displaced connection's socket is shut: nobody reads its answer.
      return;
  }
  server.strangerLines().log(peer, utils::time::monotonicMillis(), utils::log::Level::warning, kScope,
                             "Too many sessions: refusing a login as %s from %s (%s, %llu "
                             "logged in)",
                             name.c_str(), peer.c_str(), why,
                             static_cast<unsigned long long>(server.loggedInConnections()));
}

// While it lives, the waiting connection `waiting_id` counts as carrying a
// login as a user with the admin role (when `on`), so no newcomer takes
// its place before the login is answered.
class AdminLoginMark {
 public:
  AdminLoginMark(Server& server, uint64_t waiting_id, bool on)
      : server_(server), waiting_id_(waiting_id), on_(on) {
    if (on_) server_.markAdminLogin(waiting_id_, true);
  }
  ~AdminLoginMark() {
    if (on_) server_.markAdminLogin(waiting_id_, false);
  }
  AdminLoginMark(const AdminLoginMark&) = delete;
  AdminLoginMark& operator=(const AdminLoginMark&) = delete;

 private:
  Server& server_;
  const uint64_t waiting_id_;
  const bool on_;
};

}  // namespace

Result<Reply> Session::handleOperation(const proto::packet::Packet& packet) {
  const op::Operation& operation = packet.op;
  ORV_TRY(checkPermission(static_cast<uint8_t>(packet.tag())));
  // The one reading of a Query's text that decides what the dispatcher
  // does also decides the permission checked here.
  const auto* query = std::get_if<op::Query>(&operation);
  ::engine::dispatch::QueryRoute route;
  if (query != nullptr) {
    route = ::engine::dispatch::routeQuery(query->query_json, server_.limits().max_message_size);
    if (auto needed = queryChangePermission(route.action)) ORV_TRY(requirePermission(*needed));
  }
  if (auto named = namedNamespace(operation)) {
    if (refusedAsSystem(*named)) return reservedNamespaceReply();
    if (keptForAdmins(*named)) {
      auto admin = requirePermission(security::PermissionType::admin);
      if (!admin && admin.error() == Error::PermissionDenied) return adminNamespaceReply();
      if (!admin) return fail(admin.error());
    }
  }
  if (const auto* auth = std::get_if<op::Authenticate>(&operation)) return authenticate(*auth);
  if (std::holds_alternative<op::Logout>(operation)) return logout();
  if (const auto* l = std::get_if<op::List>(&operation)) return list(*l);
  if (const auto* c = std::get_if<op::Create>(&operation)) return create(*c);
  if (const auto* n = std::get_if<op::NextSequence>(&operation)) {
    // The last room for new sequences is kept for the owner.
    return ::engine::dispatch::nextSequenceReply(engine(), n->name, room());
  }
  if (auto refused = ::engine::dispatch::batchLimitRefusal(operation,
                                                           server_.limits().max_batch_size)) {
    return std::move(*refused);
  }
  const uint64_t max_message_size = server_.limits().max_message_size;
  if (query != nullptr) {
    return ::engine::dispatch::runQuery(engine(), query->store_ns, query->query_json, route,
                                        max_message_size);
  }
  return ::engine::dispatch::dispatch(engine(), operation, max_message_size, room());
}

::engine::engine::Engine::Room Session::room() const {
  // Without a login (security off) nobody is known to be the owner.
  const bool admin = security_session_ && security_session_->permissions.can_admin;
  return admin ? ::engine::engine::Engine::Room::admin : ::engine::engine::Engine::Room::user;
}

Result<Reply> Session::authenticate(const op::Authenticate& auth) {
  // The name is the client's: quoted() shortens it, escapes what could
  // forge or cut a line and quotes it, so it can neither forge lines, fill
  // them nor pass for the text around it.
  const std::string name = utils::log::quoted(auth.uid);
  logLine(utils::log::Level::debug, "auth", "Auth request: uid=%s key_len=%zu from %s",
          name.c_str(), auth.key.size(), peer_.c_str());
  // Bare sockets from the same address (every local process shares
  // 127.0.0.1 with the owner) must not take the place of the owner's login
  // while its key is checked. Only a claim of the admin role keeps it: the
  // other users' logins, however many loop, are displaced like any socket.
  const AdminLoginMark mark(server_, waiting_id_,
                            !holds_place_ && security().hasAdminRole(auth.uid));
  // A login waiting for a key check slot gives its place up once its
  // client has hung up: nobody would read the answer.
  auto login = security().authenticate(auth.uid, auth.key, peer_, [fd = fd_] {
    return fd < 0 || !net::socket::waitFor(fd, POLLRDHUP, 0);
  });
  if (!login) {
    // Anyone can fail a login as often as they like: these lines are
    // budgeted per address, whoever sends them.
    server_.strangerLines().log(peer_, utils::time::monotonicMillis(), utils::log::Level::warning,
                                kScope, "Auth FAILED: uid=%s from %s: %s", name.c_str(),
                                peer_.c_str(), utils::log::errorText(login.error()));
    op::ErrorCode code = op::ErrorCode::unauthorized;
    switch (login.error()) {
      case Error::UserDisabled:
        code = op::ErrorCode::user_disabled;
        break;
      case Error::AccountLockedOut:
        code = op::ErrorCode::account_locked;
        break;
      case Error::InvalidCredentials:
        code = op::ErrorCode::invalid_credentials;
        break;
      case Error::KeyReplaced:
        // Told apart from a wrong key: the command node's replication login
        // then takes the key of the change this node applied.
        return Reply::withData(op::Status::err,
                               op::formatError(op::ErrorCode::invalid_credentials,
                                               std::string(::common::common::kKeyReplacedMessage)));
      case Error::Timeout:
        // No key check slot came free in time; the key was not checked.
        return Reply::withData(op::Status::err,
                               op::formatError(code, "server busy, try the login again"));
      default:
        break;
    }
    return Reply::withData(op::Status::err, op::formatError(code, op::toName(code)));
  }
  // The first login moves the connection into a `max_sessions` place; a
  // later one moves that place to its user.
  const bool admin = login->permissions.can_admin;
  const Server::Place place = server_.takeSessionPlace(waiting_id_, login->username, admin);
  if (place != Server::Place::taken) {
    security().revokeSession(login->token);
    logRefusedPlace(server_, peer_, place, name);
    return Reply::withData(op::Status::err,
                           op::formatError(op::ErrorCode::unauthorized, "too many sessions"));
  }
  if (!holds_place_) {
    holds_place_ = true;
    login_deadline_ms_ = net::io::kNoDeadline;
    // The login wait may have left the socket only what was left of the
    // login time: reads now wait for the idle limit, or without one as
    // long as at the connection's start.
    const uint64_t wait_ms =
        idle_timeout_ms_ != 0 ? idle_timeout_ms_ : server_.limits().login_timeout_ms;
    if (fd_ >= 0 && wait_ms != 0) net::socket::setReceiveTimeout(fd_, wait_ms);
  }
  // A second login on the connection replaces the first, which must not
  // stay behind in the manager's table.
  endLogin();
  std::string token(reinterpret_cast<const char*>(login->token.data()), login->token.size());
  security_session_ = std::move(*login);
  authenticated_ = true;
  return Reply::withData(op::Status::ok, std::move(token));
}

Reply Session::logout() {
  endLogin();
  return Reply::ok();
}

Result<Reply> Session::list(const op::List& l) {
  // Users are listed to administrators only.
  if (l.doc_type == op::DocType::User) ORV_TRY(requireAdmin());
  auto listing = engine().listCatalog(l.doc_type, l.ns);
  if (!listing) return fail(listing.error());
  return Reply::withData(op::Status::ok, std::move(*listing));
}

Result<Reply> Session::create(const op::Create& c) {
  switch (c.doc_type) {
    case op::DocType::Store:
      // The engine ships a store it creates to the query node.
      return ::engine::dispatch::createStoreReply(engine(), c.ns, c.metadata, room());
    case op::DocType::Index:
      return ::engine::dispatch::createIndexReply(engine(), c.ns, c.payload, room());
    case op::DocType::User:
      return createUser(c);
    case op::DocType::Service: {
      auto key = engine().postLocal(c.ns, c.payload);
      if (!key) return fail(key.error());
      return Reply::withData(op::Status::ok, ::engine::dispatch::insertKeyJson(*key));
    }
    default:
      return fail(Error::InvalidDocType);
  }
}

Result<Reply> Session::createUser(const op::Create& c) {
  // Creating a user hands out credentials: administrators only.
  ORV_TRY(requireAdmin());
  auto user = bson::decoder::Decoder(c.payload).decode<op::User>();
  if (!user) return fail(user.error());
  const auto role = security::roleFromNumber(user->role);
  auto created = user->password_hash.empty()
                     ? security().createUser(user->username, role)
                     : security().createUserWithKey(user->username, role, user->password_hash);
  if (!created) {
    if (created.error() == Error::InvalidName) {
      return Reply::withData(op::Status::invalid_request,
                             op::formatError(op::ErrorCode::invalid_request,
                                             "user name longer than " +
                                                 std::to_string(security::kMaxUsernameLength) +
                                                 " bytes"));
    }
    return Reply::withData(op::Status::err, op::formatError(op::ErrorCode::user_already_exists,
                                                            "failed to create user"));
  }
  {
    // Recorded and shipped under the catalog change's locks (WAL, then
    // catalog): the shipped change then carries its record's LSN and keeps
    // the order of changes, which the re-ship after a crash goes by.
    utils::sync::MutexLock wal(engine().walMutex());
    utils::sync::WriterLock catalog(engine().catalogMutex());
    // Without the record the user lives in memory only until the next
    // start; the key handed out still works until then.
    auto persisted =
        engine().catalog().createUser(user->username, created->password_hash,
                                      static_cast<uint8_t>(role));
    if (!persisted) {
      utils::log::error(kScope, "Failed to persist user in catalog: %s",
                        utils::log::errorText(persisted.error()));
    }
    shipUserCreated(engine(), user->username, created->password_hash, role);
  }
  return Reply::withData(op::Status::ok, std::move(created->key_b64));
}

}  // namespace tcp::server
