/*
 * Maps error codes to what a client is told, and handles namespaces and payload records. A failed
 * request's code goes through toStatus for the reply's status byte and through formatError, which
 * calls toName, for its JSON text. Both mappings are switches without a default, so a compiler
 * that warns on unhandled enumerators points at them when ErrorCode grows. The functions keep no
 * state between calls.
 */
#include "lib/proto/operation.h"

namespace proto::operation {

std::string_view toName(ErrorCode code) {
  switch (code) {
    case ErrorCode::not_found: return "not_found";
    case ErrorCode::store_not_found: return "store_not_found";
    case ErrorCode::user_not_found: return "user_not_found";
    case ErrorCode::index_not_found: return "index_not_found";
    case ErrorCode::key_not_found: return "key_not_found";
    case ErrorCode::unauthorized: return "unauthorized";
    case ErrorCode::invalid_credentials: return "invalid_credentials";
    case ErrorCode::session_expired: return "session_expired";
    case ErrorCode::permission_denied: return "permission_denied";
    case ErrorCode::account_locked: return "account_locked";
    case ErrorCode::user_disabled: return "user_disabled";
    case ErrorCode::user_already_exists: return "user_already_exists";
    case ErrorCode::invalid_request: return "invalid_request";
    case ErrorCode::invalid_namespace: return "invalid_namespace";
    case ErrorCode::invalid_query: return "invalid_query";
    case ErrorCode::key_too_large: return "key_too_large";
    case ErrorCode::document_too_large: return "document_too_large";
    case ErrorCode::batch_too_large: return "batch_too_large";
    case ErrorCode::no_index_on_field: return "no_index_on_field";
    case ErrorCode::invalid_field_type: return "invalid_field_type";
    case ErrorCode::missing_required_field: return "missing_required_field";
    case ErrorCode::duplicate_index: return "duplicate_index";
    case ErrorCode::server_offline: return "server_offline";
    case ErrorCode::not_leader: return "not_leader";
    case ErrorCode::read_only: return "read_only";
    case ErrorCode::store_already_exists: return "store_already_exists";
    case ErrorCode::store_delete_in_progress: return "store_delete_in_progress";
    // A client learns nothing about the kind of internal failure.
    case ErrorCode::success:
    case ErrorCode::internal_error:
    case ErrorCode::io_error:
    case ErrorCode::wal_error:
    case ErrorCode::replication_error: break;
  }
  // Reached by the cases that break and by a value outside the enumerators, so the function
  // returns a name for any input.
  return "internal_error";
}

// The mapping does not follow the hundreds of the codes: read_only (1402) becomes invalid_request
// (3), while its neighbour not_leader (1401) has a status of its own (7). Several codes share one
// status, so a client needs the JSON text to tell key_not_found from store_not_found.
Status toStatus(ErrorCode code) {
  switch (code) {
    case ErrorCode::not_found:
    case ErrorCode::store_not_found:
    case ErrorCode::user_not_found:
    case ErrorCode::index_not_found:
    case ErrorCode::key_not_found: return Status::not_found;
    case ErrorCode::unauthorized:
    case ErrorCode::invalid_credentials:
    case ErrorCode::session_expired:
    case ErrorCode::permission_denied:
    case ErrorCode::account_locked:
    case ErrorCode::user_disabled:
    case ErrorCode::user_already_exists: return Status::err;
    case ErrorCode::invalid_request:
    case ErrorCode::invalid_namespace:
    case ErrorCode::invalid_query:
    case ErrorCode::key_too_large:
    case ErrorCode::invalid_field_type:
    case ErrorCode::missing_required_field:
    case ErrorCode::duplicate_index:
    case ErrorCode::server_offline:
    case ErrorCode::read_only:
    case ErrorCode::store_already_exists:
    case ErrorCode::store_delete_in_progress: return Status::invalid_request;
    case ErrorCode::document_too_large:
    // There is no separate status for an oversized batch; it shares the one for an oversized
    // document.
    case ErrorCode::batch_too_large: return Status::document_too_large;
    case ErrorCode::no_index_on_field: return Status::no_index_on_field;
    case ErrorCode::not_leader: return Status::not_leader;
    case ErrorCode::success:
    case ErrorCode::internal_error:
    case ErrorCode::io_error:
    case ErrorCode::wal_error:
    case ErrorCode::replication_error: break;
  }
  return Status::server_error;
}

std::string formatError(ErrorCode code, std::string_view message) {
  std::string_view name = toName(code);
  std::string out;
  // The fixed JSON text takes 33 characters and a uint16_t at most 5 digits, so 48 covers both and
  // the appends need no further allocation.
  out.reserve(48 + name.size() + message.size());
  out.append("{\"code\":");
  // A scoped enum does not convert to a number by itself, hence the cast. For key_not_found and
  // the message "gone" the result is {"code":1105,"error":"key_not_found","message":"gone"}.
  out.append(std::to_string(static_cast<uint16_t>(code)));
  out.append(",\"error\":\"");
  out.append(name);
  out.append("\",\"message\":\"");
  out.append(message);
  out.append("\"}");
  return out;
}

bool isWorkbenchRecordStore(std::string_view ns) {
  // Without a dot, find returns npos and substr takes the whole text. "wbapps.a.b" gives "wbapps"
  // and matches, although parseNamespace would refuse it; ".wbapps" gives an empty store and does
  // not match.
  const std::string_view store = ns.substr(0, ns.find('.'));
  for (std::string_view kept : kWorkbenchRecordStores) {
    // Whole names are compared, case included, so "wbstats2" and "WBSTATS" do not match.
    if (store == kept) return true;
  }
  return false;
}

utils::Result<NamespaceParts> parseNamespace(std::string_view ns) {
  NamespaceParts parts;
  size_t dot = ns.find('.');
  if (dot == std::string_view::npos) {
    // The parts are std::string copies, so they may outlive the text behind `ns`.
    parts.store.emplace(ns);
    return parts;
  }
  std::string_view rest = ns.substr(dot + 1);
  // Checked before either part is filled. "users.email" leaves "email" here and passes; "a.b.c"
  // leaves "b.c" and fails.
  if (rest.find('.') != std::string_view::npos) return utils::fail(utils::Error::InvalidNamespace);
  parts.store.emplace(ns.substr(0, dot));
  parts.index.emplace(rest);
  return parts;
}

OperationTag tagOf(const Operation& op) {
  // The lambda is instantiated for each alternative and reads its static kTag, so the result
  // depends on the record type held and not on the variant's index. Reordering the variant leaves
  // the tags unchanged.
  return std::visit([](const auto& p) { return static_cast<OperationTag>(p.kTag); }, op);
}

BatchReply BatchReply::owning(Status status, std::vector<std::string> results) {
  BatchReply r;
  r.status = status;
  // The strings must reach their final place before views are taken: a short std::string can keep
  // its characters inside the object, so moving it afterwards would leave a view dangling.
  auto owned = std::make_shared<const std::vector<std::string>>(std::move(results));
  r.results.assign(owned->begin(), owned->end());
  // Moving the shared_ptr hands over ownership without relocating the strings, so the views stay
  // valid. It has to follow the assign above, which still reads through the local pointer.
  r.owned = std::move(owned);
  return r;
}

}  // namespace proto::operation
