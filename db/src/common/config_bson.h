#pragma once
// The configuration record as a BSON document: the GetConfig reply, and the
// SetConfig payload applied to the running record.
//
// Thread-safety: pure functions; applyBson changes only the record given.

#include "db/src/common/config.h"
#include "lib/bson/document.h"
#include "lib/utils/error.h"

namespace common::config_bson {

// The record as one BSON document (the GetConfig reply): every key of the
// configuration file (config_keys) but the hidden ones (`paths` and the
// secrets `security.admin_default_key`, `replica.user_id`, `replica.key`,
// `replica.previous_key`), in the file's order; an empty `name` and an
// absent `wasm.http.static_dir` have no element.
// 16-bit keys and `max_sessions` are int32; unsigned 32-bit keys int32,
// or int64 (the exact value) above the int32 range; 64-bit keys int64 (an
// unsigned value above the int64 range as its bit pattern).
[[nodiscard]] utils::Result<bson::BsonDocument> toBson(const config::Config& config);

// Applies `doc` (a SetConfig payload) to `config`: each key the document
// holds takes its value; keys it does not hold keep theirs. All or
// nothing: on failure the record is unchanged and `why`, when given, holds
// a sentence naming the key at fault by its dotted path. Fails with
// UnknownField for a key the file has no such setting for; InvalidOperation
// for a hidden key, or for a key set in "config.yaml" only (`name`,
// `address`, `port`, `tls`, `service_type`, `base_dir`, `exchange_dir`,
// the derived `logging.path`) given a value other than its current one;
// TypeMismatch when a section is not a document or a key has a kind it
// does not take; Overflow when a number is outside its key's range (a
// negative size, a port above 65,535); InvalidUtf8 when a text is not
// UTF-8 (the configuration file could not hold it); or the document
// reader's error for malformed bytes. Values are checked one by one only:
// whether the record as a whole can serve is config_check's to say.
[[nodiscard]] utils::Result<void> applyBson(config::Config& config, const bson::BsonDocument& doc,
                                            std::string* why = nullptr);

}  // namespace common::config_bson
