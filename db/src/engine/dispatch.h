#pragma once
// The data-operation dispatcher: one decoded data operation in, its reply
// out. It is the one place where a data operation becomes engine calls; it
// checks no credentials or permissions (the session does that before it
// calls, and the application host calls it without any).
//
// Reply payloads written here, byte for byte:
//   Insert       {"key":"<32 lowercase hex digits>"}: 42 bytes, no spaces;
//                the key's high 64 bits first, each half zero-padded.
//   BatchInsert  one 16-byte result per value, the key little-endian (low
//                64 bits first).
//   documents    per document of L bytes under key K, L + 42 bytes:
//                  0  i32   L + 42
//                  4  u8    0x02 (string element)
//                  5  "key\0"
//                  9  i32   33
//                 13  32 hex digits of K, then NUL
//                 46  the stored document from its fifth byte on
//                concatenated in result order.
//   count        {"count": n} as BSON, n an int64.
//   NextSequence the new value in decimal ("-" when negative), no terminator.
//   Drop failure status err with {"code":1100,"error":"not_found",
//                "message":"<error name>"}.
//
// Namespaces: Read, Update, Delete, Scan and Range act only within the store
// their namespace names. A key whose store bits name another store is
// NotFound, and a scan or range never leaves the store's key range.
//
// Thread-safety: stateless; any number of calls may run at once on
// different threads (the engine serialises what needs it).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/src/engine/engine.h"
#include "lib/proto/operation.h"
#include "lib/utils/error.h"

namespace engine::dispatch {

using proto::operation::Status;
using Key = ::common::common::Key;

// A reply operation (Reply or BatchReply) that owns its bytes.
class Reply {
 public:
  // Reply without data, status ok / err / not_found.
  static Reply ok() { return Reply(Status::ok); }
  static Reply err() { return Reply(Status::err); }
  static Reply notFound() { return Reply(Status::not_found); }
  // Reply with data.
  static Reply withData(Status status, std::string data);
  // BatchReply with one result per entry of `results`.
  static Reply batch(Status status, std::vector<std::string> results);

  bool isBatch() const { return batch_; }
  Status status() const { return status_; }
  // Reply data; nothing for a Reply without data and for a BatchReply.
  const std::optional<std::string>& data() const { return data_; }
  // BatchReply results; empty for a Reply.
  const std::vector<std::string>& results() const { return results_; }

  // The wire operation of this reply. Its views point into this object:
  // valid while it lives unchanged.
  proto::operation::Operation operation() const;

 private:
  explicit Reply(Status status) : status_(status) {}

  Status status_;
  bool batch_ = false;
  std::optional<std::string> data_;
  std::vector<std::string> results_;
};

// An error reply of `code` whose message is `text`, which may hold the
// clients' names: it is escaped for the JSON of the error.
Reply errorReply(proto::operation::ErrorCode code, std::string_view text);

// NextSequence of `name` made with `room`: the new value, or an
// invalid_request reply naming the limit when a new name finds no room.
utils::Result<Reply> nextSequenceReply(engine::Engine& engine, std::string_view name,
                                       engine::Engine::SequenceRoom room);

// Creates the index `ns` that the encoded index record `payload` describes
// (its field and type), within `room`'s share of the room for indexes. An
// index refused for its name, for a stored document it cannot hold, or for
// want of room is answered with an invalid_namespace, invalid_field_type or
// invalid_request reply saying why and naming it (the limit for the last),
// as is one whose name is being built by another request (invalid_request)
// or that was dropped while it was being built (index_not_found); other
// failures are returned for the caller to answer.
utils::Result<Reply> createIndexReply(engine::Engine& engine, std::string_view ns,
                                      std::string_view payload,
                                      engine::Engine::Room room = engine::Engine::Room::user);

// Creates the store `ns` with `description` and an id of `room`'s share.
// A name or description past its bound, or no id left, is answered with an
// invalid_namespace or invalid_request reply naming the bound
// (namingCatalogLimit); other failures are returned.
utils::Result<Reply> createStoreReply(engine::Engine& engine, std::string_view ns,
                                      std::optional<std::string_view> description,
                                      engine::Engine::Room room = engine::Engine::Room::user);

// A store creation of `ns` with `description` (by Create, or by a write
// that creates its store) refused by the catalog's bounds, as the reply
// naming the bound: StoreLimitReached, InvalidNamespace for a name longer
// than its bound, ValueTooLarge for a description longer than its bound.
// Any other result passes as it is.
utils::Result<Reply> namingCatalogLimit(utils::Result<Reply> reply, std::string_view ns,
                                        std::optional<std::string_view> description = {});

// A write of `values` to store `ns` refused for a document's bytes or
// size, as a reply naming the document (its place in a batch), and what is
// wrong with it (bson::document::findFault; invalid_request) or the size
// store `ns` takes (Engine::maxDocumentSize; document_too_large); any
// other result passes as it is.
utils::Result<Reply> namingRefusedDocument(utils::Result<Reply> reply, engine::Engine& engine,
                                           std::string_view ns,
                                           std::span<const std::string_view> values);

// A write that failed with TypeMismatch, an index of store `ns` refusing
// one of `values`, as an invalid_field_type reply naming the field, the
// value's kind, the index and its type (Engine::indexRefusal); any other
// result passes as it is.
utils::Result<Reply> namingRefusingIndex(utils::Result<Reply> reply, engine::Engine& engine,
                                         std::string_view ns,
                                         std::span<const std::string_view> values);

// Executes `op` against `engine` and returns its reply. A reply whose
// frame would pass `max_message_size` is not built beyond that: a query,
// aggregation, Scan or Range stops reading there and fails with
// ReplyTooLarge, for the caller to refuse as it refuses any reply too
// large. A Delete by query, or a Query with a "mutation", whose text also
// asks for a count or an aggregation changes nothing: it is answered with
// an invalid_query reply naming both. Failures the
// operation table does not turn into an err or not-found reply are returned
// unchanged for the caller to answer: InvalidOperation (Authenticate,
// Logout, Reply, BatchReply), InvalidDocType (List, Create or Drop of
// another kind), InvalidRequest (a document shorter than a BSON header, a
// sequence name the log cannot carry), StoreNotFound,
// StoreDeleteInProgress, DocumentSizeExceedsAllowedLength, NotFound (Read,
// Update or Delete of a key outside the named store, Read of a key without
// a document), and whatever the engine and catalog operations return.
// A store or index the operation creates takes `room`'s share.
[[nodiscard]] utils::Result<Reply> dispatch(engine::Engine& engine,
                                            const proto::operation::Operation& op,
                                            uint64_t max_message_size,
                                            engine::Engine::Room room = engine::Engine::Room::user);

// The reply that refuses a BatchInsert of more than `max_batch_size`
// values (status invalid_request, error batch_too_large), as the server
// answers it before dispatching; nullopt for any other operation and for a
// batch within the limit.
std::optional<Reply> batchLimitRefusal(const proto::operation::Operation& op,
                                       uint32_t max_batch_size);

// A document with the single int64 field `name` = n: the reply of a count
// and of a query-driven change.
std::string countDocument(std::string_view name, int64_t n);

// The 32 lowercase hexadecimal digits of `key`, high 64 bits first.
std::string keyText(Key key);
// The Insert reply: {"key":"<keyText>"}.
std::string insertKeyJson(Key key);

// Writes the document reply for `doc` under `key` into `dest`.
// REQUIRES: doc.size() >= 5 and dest.size() == doc.size() + 42.
void writeIdIntoBson(Key key, std::string_view doc, std::span<char> dest);

// The ok reply when `docs` is empty; otherwise status ok with one document
// reply per entry, in order, in one buffer of exactly the sum of
// (length + 42) bytes. A value shorter than a BSON header (which the write
// path never stores) is answered as the empty document.
Reply docsToReply(std::span<const engine::DocEntry> docs);

// What the text of a Query operation asks for. Only the members of the
// text's top-level object decide, in this order: "mutation" (whatever its
// value), "aggregate" (whatever its value), "count" holding true; without
// any of them the query answers documents. A name inside a value never
// counts, and neither does a text that is not a JSON object.
enum class QueryAction : uint8_t {
  documents,
  count,
  aggregate,
  // "mutation" {"type":"delete"}: deletes what the query selects.
  delete_docs,
  // "mutation" {"type":"update","payload":"<Base64 BSON patch>"}.
  update_docs,
  // A "mutation" member of any other shape: refused with InvalidRequest.
  bad_mutation,
  // A delete or an update beside "aggregate" or "count" true: refused with
  // an invalid_query reply naming both, and nothing is changed.
  read_beside_change,
  // A text that names a key twice, holds bytes that are not UTF-8 or nests
  // deeper than the JSON reader goes: refused with an invalid_query reply
  // saying which, as no reader of a query takes it (and one whose parsed
  // form would pass its bound with QueryTooLarge).
  refused,
};

struct QueryRoute {
  QueryAction action = QueryAction::documents;
  // update_docs: the patch as the text gave it (Base64);
  // read_beside_change and refused: the refusal's text (none for
  // QueryTooLarge, which the session words).
  std::string payload;
  // refused: what answers it (InvalidQuery, or QueryTooLarge for a text
  // whose parsed form would pass its bound).
  utils::Error refusal = utils::Error::InvalidQuery;
};

// Reads `text` once and decides its route. The session checks the
// permission of the route before it runs that same route (runQuery), so
// what is checked and what is done cannot differ. The text's parsed form
// may take at most `max_bytes` of memory (the request's limit); past it the
// route is refused with QueryTooLarge.
QueryRoute routeQuery(std::string_view text, uint64_t max_bytes = engine::kUnbounded);

// Runs the Query `text` on store `ns` as `route`, which routeQuery gave for
// this same text, says, building its reply no further than
// `max_message_size` allows (ReplyTooLarge, as dispatch()). dispatch() does
// both steps for a Query.
[[nodiscard]] utils::Result<Reply> runQuery(engine::Engine& engine, std::string_view ns,
                                            std::string_view text, const QueryRoute& route,
                                            uint64_t max_message_size);

}  // namespace engine::dispatch
