/*
 * Runs one decoded operation against the engine and builds its reply. dispatch() picks the branch
 * by the operation's type; reads, updates, scans, ranges and deletes by key first turn the
 * namespace into the store's key range and stay inside it. A query text is classified by
 * routeQuery() and then carried out by runQuery(). Failures travel as error codes, and the naming
 * functions wrapped around a call replace a code by a worded reply when they can tell which index,
 * field, document or limit caused it. No state is kept here between calls.
 */
#include "db/src/engine/dispatch.h"

#include <charconv>
#include <cstring>
#include <type_traits>
#include <variant>

#include "db/src/common/keygen.h"
#include "db/src/engine/catalog_bounds.h"
#include "db/src/query/mutation.h"
#include "db/src/query/query_engine.h"
#include "db/src/query/query_executor.h"
#include "lib/bson/decoder.h"
#include "lib/bson/document.h"
#include "lib/proto/wire.h"
#include "lib/utils/coding.h"
#include "lib/utils/json.h"

namespace engine::dispatch {

namespace op = proto::operation;
using ::common::keygen::KeyGen;
using engine::DocEntry;
using engine::Engine;

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr size_t kKeyTextLength = 32;
// The "key" element that leads every document reply: type byte, "key\0",
// string length, 32 hex digits and their NUL.
constexpr size_t kKeyElementSize = 1 + 4 + 4 + kKeyTextLength + 1;
// The element takes 1 + 4 + 4 + 32 + 1 = 42 bytes. The engine keeps its own constant for it, so a
// change of layout has to be made in both places before this builds.
static_assert(kKeyElementSize == ::engine::engine::kKeyElementBytes);
// A one-document reply is what the write path reserves room for.
static_assert(proto::wire::kHeaderSize + 1 + 1 + 4 + kKeyElementSize ==
              ::engine::engine::kReadReplyExtra);
// The int32 total length that starts a BSON document. writeIdIntoBson() writes a new one and
// copies only what follows the old one.
constexpr size_t kBsonHeader = 4;

// Writes exactly 32 characters and no NUL, highest digit first: the first shift is 124 bits, the
// last 0. Leading zeros are kept, so a key of 0x1f becomes thirty zeros and "1f".
void writeKeyText(Key key, char* out) {
  for (size_t i = 0; i < kKeyTextLength; ++i) {
    const int shift = static_cast<int>((kKeyTextLength - 1 - i) * 4);
    out[i] = kHexDigits[static_cast<unsigned>(key >> shift) & 0xf];
  }
}

// The bytes of a stored value as a document. Stored values are at least a
// BSON header long (the write path refuses shorter ones); anything shorter
// is answered as the empty document rather than copied with a negative
// length.
std::string_view asDocument(std::string_view value) {
  // The result is a view of the caller's bytes or of the constant, so the value must outlive it.
  // docsToReply() calls this twice per document and needs the same size both times.
  return value.size() >= bson::document::kEmptyDocument.size() ? value
                                                                : bson::document::kEmptyDocument;
}

// The store a namespace names, for the operations that select by key.
utils::Result<KeyGen::KeyRange> storeRange(Engine& engine, std::string_view ns) {
  auto id = engine.storeIdOf(ns);
  if (!id) return utils::fail(id.error());
  return KeyGen::storeKeyRange(*id);
}

// Both ends belong to the range.
bool inRange(Key key, const KeyGen::KeyRange& range) {
  return key >= range.min && key <= range.max;
}

utils::Result<Reply> handleRead(Engine& engine, const op::Read& p) {
  auto range = storeRange(engine, p.store_ns);
  if (!range) return utils::fail(range.error());
  // engine.get() takes the key alone, so this check is what ties the read to the named store: a
  // key of another store is answered NotFound, just like one that does not exist.
  if (!inRange(p.id, *range)) return utils::fail(utils::Error::NotFound);
  auto doc = engine.get(p.id);
  if (!doc) return utils::fail(doc.error());
  const std::string_view body = asDocument(*doc);
  // The buffer has exactly the size writeIdIntoBson() fills; the empty document of 5 bytes makes a
  // reply of 47.
  std::string out(body.size() + kKeyElementSize, '\0');
  writeIdIntoBson(p.id, body, out);
  return Reply::withData(Status::ok, std::move(out));
}

utils::Result<Reply> handleUpdate(Engine& engine, const op::Update& p) {
  auto range = storeRange(engine, p.store_ns);
  if (!range) return utils::fail(range.error());
  if (!inRange(p.id, *range)) return utils::fail(utils::Error::NotFound);
  if (auto put = engine.put(p.store_ns, p.id, p.payload); !put) {
    const std::string_view value = p.payload;
    // The inner call words a TypeMismatch, the outer one a size or format error. Each returns a
    // reply that is already worded untouched, so nesting them never overwrites a reason. The
    // one-element span points at the local `value`, which lives through both calls.
    return namingRefusedDocument(
        namingRefusingIndex(utils::fail(put.error()), engine, p.store_ns, {&value, 1}), engine,
        p.store_ns, {&value, 1});
  }
  return Reply::ok();
}

// What a query text asks to read beside a change: an aggregation (an
// "aggregate" member) or a count ("count" holding true); nullopt for
// neither. Such a text is refused whole: a query that reads never changes
// documents, and one that changes them answers no count.
std::optional<std::string> readBesideChange(const utils::json::Value& root,
                                            std::string_view change) {
  std::string_view read;
  // An "aggregate" member counts whatever its value is, and is named first when both are there.
  // "count" matters only as the boolean true, so {"count": false} or {"count": 1} beside a change
  // is let through. routeQuery() applies the same two tests and must stay in step.
  if (root.find("aggregate") != nullptr) {
    read = "an aggregation";
  } else if (const utils::json::Value* count = root.find("count");
             count != nullptr && count->isBool() && count->asBool()) {
    read = "a count";
  } else {
    return std::nullopt;
  }
  return "the query asks for " + std::string(read) + " and " + std::string(change) +
         " at once: a query that counts or aggregates never changes documents, so send " +
         std::string(change) + " alone";
}

// Why a query text that breaks a rule of the JSON reader is no query, for
// its sender; nothing for any other failure (QueryTooLarge the session
// words itself, a text that is not JSON reads as the empty query).
std::optional<std::string> readerRefusal(utils::Error error) {
  switch (error) {
    case utils::Error::DuplicateField:
      return "the query names a key twice in one object; which one is meant is unknowable";
    case utils::Error::InvalidUtf8:
      return "the query holds bytes that are not UTF-8";
    case utils::Error::NestingTooDeep:
      // The depth quoted is the default of ParseOptions. A reader run with another depth would
      // need that number here for the text to stay true.
      return "the query nests arrays and objects deeper than " +
             std::to_string(utils::json::ParseOptions{}.max_depth) + " levels";
    default:
      return std::nullopt;
  }
}

// The reply refusing `text` when it breaks a rule of the JSON reader;
// nothing when it reads (or fails otherwise).
std::optional<Reply> refuseUnreadable(std::string_view text, uint64_t max_data) {
  // The parsed document is thrown away, since only the error is of interest. The caller comes here
  // after a failure, so a text that works is not parsed an extra time.
  auto root = query::query_engine::readQueryJson(text, max_data);
  if (root) return std::nullopt;
  auto why = readerRefusal(root.error());
  if (!why) return std::nullopt;
  return errorReply(op::ErrorCode::invalid_query, *why);
}

utils::Result<Reply> handleDelete(Engine& engine, const op::Delete& p, uint64_t max_data) {
  // The key wins when an operation carries both a key and a query; with neither, the reply is a
  // plain err.
  if (p.id) {
    auto range = storeRange(engine, p.store_ns);
    if (!range) return utils::fail(range.error());
    if (!inRange(*p.id, *range)) return utils::fail(utils::Error::NotFound);
    ORV_TRY(engine.del(p.store_ns, *p.id));
    return Reply::ok();
  }
  if (p.query_json) {
    // A text that does not read is left to the delete, which refuses it,
    // saying why when it breaks a rule of the reader.
    auto root = query::query_engine::readQueryJson(*p.query_json, max_data);
    // The operation itself says that this is a delete, so a "mutation" member is not looked for,
    // and routeQuery() is not involved. Only a read asked for beside the delete is refused here.
    if (root) {
      if (auto why = readBesideChange(*root, "a delete")) {
        return errorReply(op::ErrorCode::invalid_query, *why);
      }
    } else if (auto why = readerRefusal(root.error())) {
      return errorReply(op::ErrorCode::invalid_query, *why);
    }
    return query::mutation::deleteByQuery(engine, p.store_ns, *p.query_json, max_data);
  }
  return Reply::err();
}

// docsToReply() copies the bytes into the reply, so the entries may be freed on return.
utils::Result<Reply> entriesReply(utils::Result<std::vector<DocEntry>> entries) {
  if (!entries) return utils::fail(entries.error());
  return docsToReply(*entries);
}

// A query refused for want of an index says on which field, so its sender
// knows the index to create, and one refused for a range over a String
// index names the field and the rule; other failures pass as they are.
utils::Result<Reply> namingUnindexedField(utils::Result<Reply> reply, Engine& engine,
                                          std::string_view ns, std::string_view query,
                                          bool sorted) {
  // An empty name means the executor found no such field in this query, and then the bare error is
  // more honest than a guess, so the reply goes back as it came. The same holds for the missing
  // index below.
  if (!reply && reply.error() == utils::Error::InvalidFieldType) {
    const std::string field = query::query_executor::stringRangeField(engine, ns, query);
    if (field.empty()) return reply;
    return errorReply(op::ErrorCode::invalid_field_type,
                      "field '" + field + "' has a String index, which answers no range "
                      "(<, <=, >, >=): it keeps only a prefix of each string; query the field "
                      "by equality, or drop its index to have ranges answered by reading "
                      "every document");
  }
  if (reply || reply.error() != utils::Error::NoIndexOnField) return reply;
  // `sorted` is true only for the document query in runQuery(); its counts and aggregations pass
  // false.
  const std::string field = query::query_executor::unindexedField(engine, ns, query, sorted);
  if (field.empty()) return reply;
  return errorReply(op::ErrorCode::no_index_on_field, "no index on field '" + field + "'");
}

// What a reply's data may take within `max_message_size`: the builders
// stop there.
uint64_t replyDataLimit(uint64_t max_message_size) {
  // A message size at or below the frame gives 0. Subtracting regardless would wrap to a huge
  // number and leave the builders without a bound.
  return max_message_size > ::engine::engine::kReplyFrameBytes
             ? max_message_size - ::engine::engine::kReplyFrameBytes
             : 0;
}

// The route a "mutation" member asks for: a delete, or an update with its
// patch; any other shape is no change the dispatcher knows.
QueryRoute mutationRoute(const utils::json::Value& mutation) {
  const utils::json::Value* type = mutation.find("type");
  if (type == nullptr || !type->isString()) return {QueryAction::bad_mutation, {}};
  if (type->asString() == "delete") return {QueryAction::delete_docs, {}};
  if (type->asString() != "update") return {QueryAction::bad_mutation, {}};
  // The patch has to be a string and is handed on unread; a patch given as a JSON object is a
  // bad_mutation. For a delete, a payload is not looked at.
  const utils::json::Value* payload = mutation.find("payload");
  if (payload == nullptr || !payload->isString()) return {QueryAction::bad_mutation, {}};
  return {QueryAction::update_docs, payload->asString()};
}

utils::Result<Reply> handleScan(Engine& engine, const op::Scan& p, uint64_t max_data) {
  auto range = storeRange(engine, p.store_ns);
  if (!range) return utils::fail(range.error());
  // A start key before the store is raised to its first key. With a store of keys 100 to 199, a
  // start of 50 scans from 100, and a start of 250 is answered by an empty ok below instead of
  // handing the engine a reversed range.
  const Key start = p.start_key ? std::max(*p.start_key, range->min) : range->min;
  if (start > range->max) return Reply::ok();
  return entriesReply(engine.scanDocs(start, range->max, p.limit, p.skip, max_data));
}

utils::Result<Reply> handleRange(Engine& engine, const op::Range& p, uint64_t max_data) {
  auto range = storeRange(engine, p.store_ns);
  if (!range) return utils::fail(range.error());
  // Both ends are clipped to the store. With keys 100 to 199, a request for 150 to 500 reads 150
  // to 199, while 300 to 400 becomes 300 to 199 and is answered as empty, not as an error.
  const Key start = std::max(p.start_key, range->min);
  const Key end = std::min(p.end_key, range->max);
  if (start > end) return Reply::ok();
  return entriesReply(engine.rangeQuery(start, end, max_data));
}

utils::Result<Reply> handleList(Engine& engine, const op::List& p) {
  auto listing = engine.listCatalog(p.doc_type, p.ns);
  if (!listing) return utils::fail(listing.error());
  return Reply::withData(Status::ok, std::move(*listing));
}

utils::Result<Reply> handleCreate(Engine& engine, const op::Create& p, Engine::Room room) {
  switch (p.doc_type) {
    case op::DocType::Store:
      return createStoreReply(engine, p.ns, p.metadata, room);
    case op::DocType::Index:
      return createIndexReply(engine, p.ns, p.payload, room);
    default:
      return utils::fail(utils::Error::InvalidDocType);
  }
}

utils::Result<Reply> handleDrop(Engine& engine, const op::Drop& p) {
  // Other types are turned away first, so the choice below may take whatever is not a store for an
  // index.
  if (p.doc_type != op::DocType::Store && p.doc_type != op::DocType::Index) {
    return utils::fail(utils::Error::InvalidDocType);
  }
  const utils::Result<void> dropped = p.doc_type == op::DocType::Store
                                          ? engine.dropStoreWithLocks(p.name)
                                          : engine.dropIndexWithLocks(p.name);
  if (dropped) return Reply::ok();
  return Reply::withData(Status::err, op::formatError(op::ErrorCode::not_found,
                                                      utils::errorName(dropped.error())));
}

}  // namespace

Reply Reply::withData(Status status, std::string data) {
  // data_ is set even when the string is empty, and operation() then fills the data field.
  Reply r(status);
  r.data_ = std::move(data);
  return r;
}

Reply Reply::batch(Status status, std::vector<std::string> results) {
  Reply r(status);
  // The flag, not the content of results_, makes this a batch reply, so a batch without results is
  // still sent as one.
  r.batch_ = true;
  r.results_ = std::move(results);
  return r;
}

// The data of the returned operation is a view into this Reply, which must stay alive and
// unchanged until the operation has been encoded.
op::Operation Reply::operation() const {
  if (batch_) {
    op::BatchReply b;
    b.status = status_;
    b.results.assign(results_.begin(), results_.end());
    return b;
  }
  op::Reply r;
  r.status = status_;
  if (data_) r.data = std::string_view(*data_);
  return r;
}

Reply errorReply(op::ErrorCode code, std::string_view text) {
  std::string quoted;
  // appendString() escapes the text and puts it in quotes; the substr() below drops those two
  // quotes and keeps the escapes. A field named a"b, for example, goes out as a\"b.
  utils::json::appendString(quoted, text);
  return Reply::withData(op::toStatus(code),
                         op::formatError(code, std::string_view(quoted).substr(1, quoted.size() - 2)));
}

utils::Result<Reply> nextSequenceReply(Engine& engine, std::string_view name,
                                       Engine::SequenceRoom room) {
  auto value = engine.nextSequence(name, room);
  if (value) {
    // A 64-bit integer takes at most 20 characters in decimal, so to_chars() cannot run out of
    // room and `ec` is left unread. It writes no NUL, hence the string is built up to `end`.
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), *value);
    return Reply::withData(Status::ok, std::string(digits, end));
  }
  // Only the shared size limit gets a worded reply; other failures keep their code.
  if (value.error() != utils::Error::SequenceLimitReached) return utils::fail(value.error());
  namespace seq = ::engine::sequences;
  return errorReply(op::ErrorCode::invalid_request,
                    "too many sequences: together they may take " +
                        std::to_string(seq::kMaxFileSize) + " bytes (" +
                        std::to_string(seq::kMaxFileSize - seq::kAdminRoom) +
                        " for users without the admin role), each its name's length + " +
                        std::to_string(seq::kValueRoom) +
                        "; existing sequences go on");
}

utils::Result<Reply> createIndexReply(Engine& engine, std::string_view ns,
                                      std::string_view payload, Engine::Room room) {
  auto record = bson::decoder::Decoder(payload).decode<op::Index>();
  if (!record) return utils::fail(record.error());
  std::string refusal;
  // The callback copies the reason, because the view it gets need not outlive the call. If the
  // engine gives none, `refusal` stays empty and the bare error is passed on.
  auto created = engine.createIndex(
      ns, record->field, record->field_type,
      [&refusal](std::string_view why) { refusal = why; }, room);
  if (created) return Reply::ok();
  if (refusal.empty()) return utils::fail(created.error());
  // This is the code for any error that comes with a reason and is not listed below. The tests
  // compare one and the same error, so at most one of them changes it.
  op::ErrorCode code = op::ErrorCode::invalid_field_type;
  if (created.error() == utils::Error::InvalidNamespace) code = op::ErrorCode::invalid_namespace;
  if (created.error() == utils::Error::IndexLimitReached ||
      created.error() == utils::Error::InvalidRequest) {
    code = op::ErrorCode::invalid_request;
  }
  if (created.error() == utils::Error::IndexNotFound) code = op::ErrorCode::index_not_found;
  if (created.error() == utils::Error::IndexAlreadyExists) code = op::ErrorCode::duplicate_index;
  return errorReply(code, refusal);
}

utils::Result<Reply> createStoreReply(Engine& engine, std::string_view ns,
                                      std::optional<std::string_view> description,
                                      Engine::Room room) {
  auto store = engine.createStore(ns, description, room);
  // Where stores come from replication only, StoreNotFound means that the store cannot be made on
  // this node, so the sender is told where to make it. Elsewhere the error reaches
  // namingCatalogLimit(), which leaves it alone.
  if (!store && store.error() == utils::Error::StoreNotFound &&
      engine.storesFromReplicationOnly()) {
    return errorReply(op::ErrorCode::not_leader,
                      "store '" + std::string(ns) +
                          "' is not created: this is a query node, whose stores are its "
                          "command node's - create it on the command node");
  }
  if (!store) return namingCatalogLimit(utils::fail(store.error()), ns, description);
  return Reply::ok();
}

utils::Result<Reply> namingCatalogLimit(utils::Result<Reply> reply, std::string_view ns,
                                        std::optional<std::string_view> description) {
  namespace catalog = ::storage::catalog;
  if (reply) return reply;
  switch (reply.error()) {
    case utils::Error::StoreLimitReached:
      return errorReply(op::ErrorCode::invalid_request, catalog_bounds::storeLimitText());
    case utils::Error::InvalidNamespace:
      // A namespace can be invalid for other reasons than its length, so the length is measured
      // again before it is blamed. A name of exactly kMaxStoreNameLength bytes is not too long.
      if (ns.size() <= catalog::kMaxStoreNameLength) break;
      return errorReply(op::ErrorCode::invalid_namespace, catalog_bounds::storeNameText());
    case utils::Error::ValueTooLarge:
      // Without a description, or with one inside its bound, the error is about something else and
      // stays as it is.
      if (!description || description->size() <= catalog::kMaxDescriptionLength) break;
      return errorReply(op::ErrorCode::invalid_request, catalog_bounds::descriptionText());
    default:
      break;
  }
  return reply;
}

utils::Result<Reply> namingRefusingIndex(utils::Result<Reply> reply, Engine& engine,
                                         std::string_view ns,
                                         std::span<const std::string_view> values) {
  // Successes and other errors pass through, which lets this wrap any write. The values are
  // checked again only after a refusal, so accepted writes pay nothing.
  if (reply || reply.error() != utils::Error::TypeMismatch) return reply;
  // Nothing found when the index went meanwhile: the code still tells why.
  const std::optional<std::string> why = engine.indexRefusal(ns, values);
  return errorReply(op::ErrorCode::invalid_field_type,
                    why.value_or("a value does not fit the type of an index of the store"));
}

utils::Result<Reply> namingRefusedDocument(utils::Result<Reply> reply, Engine& engine,
                                           std::string_view ns,
                                           std::span<const std::string_view> values) {
  if (reply) return reply;
  const utils::Error e = reply.error();
  // Positions are counted from 1 for the reader: values[2] of a larger batch is "document 3 of the
  // batch". A batch of one reads simply as "document".
  auto which = [&values](size_t i) {
    return values.size() == 1 ? std::string("document")
                              : "document " + std::to_string(i + 1) + " of the batch";
  };
  if (e == utils::Error::DocumentSizeExceedsAllowedLength) {
    const uint64_t limit = engine.maxDocumentSize(ns);
    // The first document over the limit is named. If none is over it, the bare error is returned
    // rather than a wrong culprit.
    for (size_t i = 0; i < values.size(); ++i) {
      if (values[i].size() <= limit) continue;
      return errorReply(op::ErrorCode::document_too_large,
                        which(i) + " takes " + std::to_string(values[i].size()) +
                            " bytes, more than the " + std::to_string(limit) +
                            " bytes a document of store '" + std::string(ns) + "' may take");
    }
    return reply;
  }
  // These five are the errors a look at the bytes may explain; for all others the documents are
  // not scanned.
  if (e != utils::Error::MalformedDocument && e != utils::Error::UnexpectedEof &&
      e != utils::Error::InvalidType && e != utils::Error::NestingTooDeep &&
      e != utils::Error::DuplicateField) {
    return reply;
  }
  // Documents are examined in order and the first with a fault is reported, with the offset
  // findFault() gives for it. If none shows a fault, the original error goes back.
  for (size_t i = 0; i < values.size(); ++i) {
    auto fault = bson::document::findFault(values[i]);
    if (!fault) continue;
    const std::string_view kind = fault->error == utils::Error::NestingTooDeep ? " nested too deep: "
                                  : fault->error == utils::Error::DuplicateField
                                      ? " names a field twice: "
                                      : " is not well-formed BSON: ";
    return errorReply(op::ErrorCode::invalid_request,
                      which(i) + std::string(kind) + fault->what + " (byte " +
                          std::to_string(fault->offset) + "); nothing was stored");
  }
  return reply;
}

std::optional<Reply> batchLimitRefusal(const op::Operation& operation, uint32_t max_batch_size) {
  const auto* batch = std::get_if<op::BatchInsert>(&operation);
  // Operations other than a batch insert give nothing, so this can be asked about any operation.
  // The bound is inclusive: with a maximum of 100, 100 documents pass and 101 are refused.
  if (batch == nullptr || batch->values.size() <= max_batch_size) return std::nullopt;
  const std::string message = "batch too large (" + std::to_string(batch->values.size()) +
                              " docs, max " + std::to_string(max_batch_size) + ")";
  return Reply::withData(Status::invalid_request,
                         op::formatError(op::ErrorCode::batch_too_large, message));
}

// For the name "count" the document takes 20 bytes: 4 of length, 1 of type, 6 of name with its
// NUL, 8 of value and the closing NUL.
std::string countDocument(std::string_view name, int64_t n) {
  bson::BsonDocument doc;
  // A fixed short name and an int64 always fit.
  (void)doc.putInt64(name, n);
  return doc.release();
}

std::string keyText(Key key) {
  std::string out(kKeyTextLength, '0');
  writeKeyText(key, out.data());
  return out;
}

// The key text holds hex digits only, so it goes between the quotes without escaping.
std::string insertKeyJson(Key key) {
  std::string out = "{\"key\":\"";
  out += keyText(key);
  out += "\"}";
  return out;
}

// REQUIRES: `dest` holds at least doc.size() + 42 bytes and `doc` at least its 4-byte length;
// asDocument() sees to the latter. The result is laid out as length at 0, type at 4, name at 5,
// string length at 9, digits at 13, their NUL at 45, and from 46 on the rest of `doc`.
void writeIdIntoBson(Key key, std::string_view doc, std::span<char> dest) {
  char* p = dest.data();
  auto* u = reinterpret_cast<uint8_t*>(p);
  // A BSON length counts itself, so the new one is the old size plus the element: 5 becomes 47.
  utils::coding::encodeFixed<int32_t>(u, static_cast<int32_t>(doc.size() + kKeyElementSize));
  p[4] = 0x02;
  // Four bytes are copied so that the literal's own NUL ends the element name.
  std::memcpy(p + 5, "key", 4);
  // The length of a BSON string includes its NUL, which makes 33 for 32 digits.
  utils::coding::encodeFixed<int32_t>(u + 9, static_cast<int32_t>(kKeyTextLength + 1));
  writeKeyText(key, p + 13);
  p[13 + kKeyTextLength] = '\0';
  // Skips the old length and keeps everything after it. The NUL that closed `doc` comes along as
  // the last byte and closes the new document.
  std::memcpy(p + kBsonHeader + kKeyElementSize, doc.data() + kBsonHeader,
              doc.size() - kBsonHeader);
}

Reply docsToReply(std::span<const DocEntry> docs) {
  if (docs.empty()) return Reply::ok();
  size_t total = 0;
  // A first pass adds up the sizes so that the reply is allocated once, and the second fills it.
  // Documents of 5 and 20 bytes take 47 + 62 = 109, the second starting at 47. Nothing separates
  // them: each begins with its own length, by which a reader finds the next.
  for (const DocEntry& e : docs) total += asDocument(e.value).size() + kKeyElementSize;
  std::string out(total, '\0');
  size_t pos = 0;
  for (const DocEntry& e : docs) {
    const std::string_view body = asDocument(e.value);
    const size_t n = body.size() + kKeyElementSize;
    writeIdIntoBson(e.key, body, std::span<char>(out.data() + pos, n));
    pos += n;
  }
  return Reply::withData(Status::ok, std::move(out));
}

// The order of the tests decides: a mutation first, then an aggregation, then a count, and a plain
// document query when none is there.
QueryRoute routeQuery(std::string_view text, uint64_t max_bytes) {
  auto root = query::query_engine::readQueryJson(text, max_bytes);
  if (!root) {
    if (query::query_engine::refusesQueryText(root.error())) {
      const bool too_large = root.error() == utils::Error::QueryTooLarge;
      // The payload carries the reader's reason. It is empty when there is none, as for
      // QueryTooLarge, and runQuery() then fails with the error kept beside it.
      return {QueryAction::refused, readerRefusal(root.error()).value_or(""),
              too_large ? utils::Error::QueryTooLarge : utils::Error::InvalidQuery};
    }
    // Not JSON: the lenient query reader takes it for the empty query.
    return {};
  }
  if (const utils::json::Value* mutation = root->find("mutation")) {
    if (!mutation->isObject()) return {QueryAction::bad_mutation, {}};
    QueryRoute route = mutationRoute(*mutation);
    const bool deletes = route.action == QueryAction::delete_docs;
    // Only a well-formed change is checked for a read beside it, so a broken mutation next to an
    // aggregation is reported as bad_mutation.
    if (deletes || route.action == QueryAction::update_docs) {
      if (auto why = readBesideChange(*root, deletes ? "a delete" : "an update")) {
        return {QueryAction::read_beside_change, std::move(*why)};
      }
    }
    return route;
  }
  // "aggregate" is tested before "count", so a text with both runs as an aggregation.
  if (root->find("aggregate") != nullptr) return {QueryAction::aggregate, {}};
  const utils::json::Value* count = root->find("count");
  if (count != nullptr && count->isBool() && count->asBool()) return {QueryAction::count, {}};
  return {};
}

// REQUIRES: `route` is what routeQuery() returned for this same `query`. The text is handed on
// whole and not compared with the route again.
utils::Result<Reply> runQuery(Engine& engine, std::string_view ns, std::string_view query,
                              const QueryRoute& route, uint64_t max_message_size) {
  const uint64_t max_data = replyDataLimit(max_message_size);
  switch (route.action) {
    case QueryAction::delete_docs:
      return query::mutation::deleteByQuery(engine, ns, query, max_data);
    case QueryAction::update_docs:
      return query::mutation::updateByQuery(engine, ns, query, route.payload, max_data);
    case QueryAction::bad_mutation:
      return utils::fail(utils::Error::InvalidRequest);
    case QueryAction::refused:
      if (!route.payload.empty()) return errorReply(op::ErrorCode::invalid_query, route.payload);
      return utils::fail(route.refusal);
    case QueryAction::read_beside_change:
      return errorReply(op::ErrorCode::invalid_query, route.payload);
    case QueryAction::aggregate: {
      auto result = engine.aggregateDocs(ns, query, max_data);
      if (!result) return namingUnindexedField(utils::fail(result.error()), engine, ns, query, false);
      return Reply::withData(Status::ok, std::move(*result));
    }
    case QueryAction::count: {
      auto n = engine.countDocs(ns, query, max_data);
      if (!n) return namingUnindexedField(utils::fail(n.error()), engine, ns, query, false);
      return Reply::withData(Status::ok, countDocument("count", static_cast<int64_t>(*n)));
    }
    case QueryAction::documents:
      break;
  }
  // Only the documents case gets here; the others have returned inside the switch.
  return namingUnindexedField(entriesReply(engine.queryDocs(ns, query, max_data)), engine, ns,
                              query, true);
}

utils::Result<Reply> dispatch(Engine& engine, const op::Operation& operation,
                              uint64_t max_message_size, Engine::Room room) {
  const uint64_t max_data = replyDataLimit(max_message_size);
  // The branch is chosen at compile time for each type the operation can hold. A type added
  // without a branch of its own still builds and is answered InvalidOperation by the last one.
  return std::visit(
      [&engine, max_message_size, max_data, room](const auto& p) -> utils::Result<Reply> {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, op::Insert>) {
          auto key = engine.post(p.store_ns, p.payload, p.auto_create, room);
          if (!key) {
            const std::string_view value = p.payload;
            // An insert may have to create its store, so the catalog's limits are named here
            // besides index and document faults. The three functions react to different error
            // codes, and whichever words the reply first is left alone by those around it.
            return namingRefusedDocument(
                namingCatalogLimit(namingRefusingIndex(utils::fail(key.error()), engine,
                                                       p.store_ns, {&value, 1}),
                                   p.store_ns),
                engine, p.store_ns, {&value, 1});
          }
          return Reply::withData(Status::ok, insertKeyJson(*key));
        } else if constexpr (std::is_same_v<P, op::BatchInsert>) {
          auto keys = engine.postBatch(p.store_ns, p.values, room);
          if (!keys) {
            return namingRefusedDocument(
                namingCatalogLimit(namingRefusingIndex(utils::fail(keys.error()), engine,
                                                       p.store_ns, p.values),
                                   p.store_ns),
                engine, p.store_ns, p.values);
          }
          std::vector<std::string> results;
          results.reserve(keys->size());
          for (Key k : *keys) {
            // A batch returns each key as 16 raw bytes, in the order of the engine's list, unlike
            // the hex text in JSON that a single insert returns.
            std::string bytes(16, '\0');
            utils::coding::encodeFixed<Key>(reinterpret_cast<uint8_t*>(bytes.data()), k);
            results.push_back(std::move(bytes));
          }
          return Reply::batch(Status::ok, std::move(results));
        } else if constexpr (std::is_same_v<P, op::Read>) {
          return handleRead(engine, p);
        } else if constexpr (std::is_same_v<P, op::Update>) {
          return handleUpdate(engine, p);
        } else if constexpr (std::is_same_v<P, op::Delete>) {
          return handleDelete(engine, p, max_data);
        } else if constexpr (std::is_same_v<P, op::Query>) {
          // The query text is bounded by the whole message size, while runQuery() takes the
          // reply's frame off the same figure before it limits the data.
          return runQuery(engine, p.store_ns, p.query_json,
                          routeQuery(p.query_json, max_message_size), max_message_size);
        } else if constexpr (std::is_same_v<P, op::Aggregate>) {
          auto result = engine.aggregateDocs(p.store_ns, p.aggregate_json, max_data);
          if (!result && result.error() == utils::Error::InvalidQuery) {
            // Read again only to say why.
            if (auto refused = refuseUnreadable(p.aggregate_json, max_data)) return *refused;
          }
          if (!result) return utils::fail(result.error());
          return Reply::withData(Status::ok, std::move(*result));
        } else if constexpr (std::is_same_v<P, op::Scan>) {
          return handleScan(engine, p, max_data);
        } else if constexpr (std::is_same_v<P, op::Range>) {
          return handleRange(engine, p, max_data);
        } else if constexpr (std::is_same_v<P, op::List>) {
          return handleList(engine, p);
        } else if constexpr (std::is_same_v<P, op::NextSequence>) {
          // Sequences asked for here come out of the users' share whatever `room` the caller has.
          return nextSequenceReply(engine, p.name, Engine::SequenceRoom::user);
        } else if constexpr (std::is_same_v<P, op::Create>) {
          return handleCreate(engine, p, room);
        } else if constexpr (std::is_same_v<P, op::Drop>) {
          return handleDrop(engine, p);
        } else if constexpr (std::is_same_v<P, op::Flush>) {
          ORV_TRY(engine.flush());
          return Reply::ok();
        } else {
          // Authenticate, Logout, Reply and BatchReply are the session's.
          return utils::fail(utils::Error::InvalidOperation);
        }
      },
      operation);
}

}  // namespace engine::dispatch
