#include "db/src/query/mutation.h"

#include <array>
#include <unordered_set>

#include "db/src/query/query_executor.h"
#include "db/src/query/query_engine.h"
#include "lib/bson/document.h"

namespace query::mutation {

using engine::dispatch::countDocument;
using engine::dispatch::Status;

namespace {

namespace qe = query::query_engine;
using engine::engine::DocEntry;
using engine::engine::Engine;
using utils::Error;
using utils::fail;
using utils::Result;

// The value of each standard Base64 character, -1 for every other byte.
constexpr std::array<int8_t, 256> kBase64Values = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}();

// Padded standard Base64. Fails with InvalidPadding when the length is not
// a multiple of 4, "=" stands anywhere but in the last one or two places,
// or the bits after the last whole byte are not zero; InvalidCharacter for
// a byte outside the alphabet.
Result<std::string> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return fail(Error::InvalidPadding);
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    size_t pad = 0;
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    uint32_t group = 0;
    for (size_t j = 0; j < 4 - pad; ++j) {
      const int8_t v = kBase64Values[static_cast<uint8_t>(text[i + j])];
      if (v < 0) return fail(text[i + j] == '=' ? Error::InvalidPadding : Error::InvalidCharacter);
      group |= static_cast<uint32_t>(v) << (18 - 6 * j);
    }
    // The characters before the padding carry 2 or 4 bits beyond the last
    // byte; a canonical encoding leaves them zero.
    if ((pad == 1 && (group & 0xFF) != 0) || (pad == 2 && (group & 0xFFFF) != 0)) {
      return fail(Error::InvalidPadding);
    }
    out.push_back(static_cast<char>(group >> 16));
    if (pad < 2) out.push_back(static_cast<char>(group >> 8));
    if (pad < 1) out.push_back(static_cast<char>(group));
  }
  return out;
}

// The documents a change is to apply to. A text that is not a JSON object,
// or whose filter yields no condition, would select every document, so it
// is refused with InvalidQuery. The documents come whole: a projection in
// the query must not cut down what an update writes back.
Result<std::vector<DocEntry>> selectForChange(Engine& engine, std::string_view store_ns,
                                              std::string_view query_json, uint64_t max_bytes) {
  qe::ParsedQuery q = qe::parseJsonQuery(query_json, max_bytes);
  ORV_TRY(qe::checkMutationQuery(q));
  q.projection_fields.reset();
  return query_executor::runQuery(engine, store_ns, q);
}

// A document with every field of `doc` that `patch` does not name, in its
// order, then every field of `patch`, in its order.
Result<std::string> mergePatch(std::string_view doc_bytes, const bson::BsonDocument& patch,
                               const std::unordered_set<std::string_view>& patched) {
  auto doc = bson::BsonDocument::init(doc_bytes);
  if (!doc) return fail(doc.error());
  bson::BsonDocument merged;
  auto copyFields = [&merged](const bson::BsonDocument& from,
                              const std::unordered_set<std::string_view>* skip) -> Result<void> {
    bson::ElementReader reader = from.elements();
    while (true) {
      auto element = reader.next();
      if (!element) return fail(element.error());
      if (!*element) return {};
      if (skip != nullptr && skip->contains((*element)->name)) continue;
      ORV_TRY(merged.put((*element)->name, (*element)->value));
    }
  };
  ORV_TRY(copyFields(*doc, &patched));
  ORV_TRY(copyFields(patch, nullptr));
  return merged.release();
}

}  // namespace

Result<Reply> deleteByQuery(Engine& engine, std::string_view store_ns,
                            std::string_view query_json, uint64_t max_bytes) {
  auto docs = selectForChange(engine, store_ns, query_json, max_bytes);
  if (!docs) return fail(docs.error());
  if (docs->empty()) return Reply::notFound();
  for (const DocEntry& doc : *docs) ORV_TRY(engine.del(store_ns, doc.key));
  return Reply::withData(Status::ok, countDocument("deleted", static_cast<int64_t>(docs->size())));
}

Result<Reply> updateByQuery(Engine& engine, std::string_view store_ns, std::string_view query_json,
                            std::string_view payload, uint64_t max_bytes) {
  auto patch_bytes = decodeBase64(payload);
  if (!patch_bytes) return fail(patch_bytes.error());
  auto docs = selectForChange(engine, store_ns, query_json, max_bytes);
  if (!docs) return fail(docs.error());
  if (docs->empty()) return Reply::notFound();

  auto patch = bson::BsonDocument::init(*patch_bytes);
  if (!patch) return fail(patch.error());
  // Every document would take its fields: refused whole, before any is
  // changed, as a write of a document that is not well-formed is.
  if (auto fault = bson::document::findFault(patch->data())) {
    return ::engine::dispatch::errorReply(
        proto::operation::ErrorCode::invalid_request,
        std::string(fault->error == Error::DuplicateField
                        ? "the update's payload names a field twice: "
                        : "the update's payload is not well-formed BSON: ") +
            fault->what + " (byte " + std::to_string(fault->offset) + "); nothing was updated");
  }
  auto names = patch->getFieldNames();
  if (!names) return fail(names.error());
  const std::unordered_set<std::string_view> patched(names->begin(), names->end());

  // A document stored before names had to differ may hold one twice; the
  // update would write it back so and be refused part-way. Found before
  // any is changed; setting that field gives it one value.
  for (const DocEntry& doc : *docs) {
    auto merged = mergePatch(doc.value, *patch, patched);
    if (!merged) return fail(merged.error());
    auto fault = bson::document::findFault(*merged);
    if (!fault || fault->error != Error::DuplicateField) continue;
    return ::engine::dispatch::errorReply(
        proto::operation::ErrorCode::invalid_request,
        "document " + ::engine::dispatch::keyText(doc.key) + " names a field twice: " +
            fault->what + "; set that field to give it one value; nothing was updated");
  }

  for (const DocEntry& doc : *docs) {
    auto merged = mergePatch(doc.value, *patch, patched);
    if (!merged) return fail(merged.error());
    if (auto put = engine.put(store_ns, doc.key, *merged); !put) {
      // Those updated before it stay updated.
      const std::string_view value = *merged;
      return ::engine::dispatch::namingRefusingIndex(fail(put.error()), engine, store_ns,
                                                   {&value, 1});
    }
  }
  return Reply::withData(Status::ok, countDocument("updated", static_cast<int64_t>(docs->size())));
}

}  // namespace query::mutation
