#pragma once
// The configuration record as a BSON document: the GetConfig reply, and the
// SetConfig payload applied to the running record.
//
// Thread-safety: pure functions; applyBson changes only the record given.

#include "db/src/common/config.h"
#include "lib/bson/document.h"
#include "lib/utils/error.h"

namespace common::config_bson {

// The record as one BSON document (the GetConfig reply): no `paths`, no
// `security.admin_default_key`, no `replica.user_id` or `replica.key`, and
// none of the five `wasm.http` keys that the YAML file omits
// (`static_dir`, `max_header_size`, `response_buffer_size`,
// `max_requests_per_connection`, `drain_timeout_ms`). 16- and 32-bit keys
// are int32, 64-bit keys int64; an unsigned 32-bit value above the int32
// range is written as int64 (its exact value), an unsigned 64-bit value
// above the int64 range as its int64 bit pattern (negative).
[[nodiscard]] utils::Result<bson::BsonDocument> toBson(const config::Config& config);

// Applies the keys of `doc` (a SetConfig payload) that the document holds
// and that may change at run time; keys it does not hold keep their
// values, unknown keys are ignored. All or nothing: the whole document is
// checked first, and on failure the record is unchanged. Fails with
// TypeMismatch when a section is not a document or a key has a kind that
// key does not take, Overflow when a number is outside its key's range
// (a negative size, a port above 65,535), InvalidUtf8 when a text is not
// UTF-8 (the configuration file could not hold it), or the document
// reader's error for malformed bytes. Never changes `name`, `address`,
// `port`, `tls`, `service_type`, `base_dir`, `paths`,
// `security.admin_default_key`, `replica.user_id`, `replica.key` or the
// five `wasm.http` keys that the YAML file omits.
[[nodiscard]] utils::Result<void> applyBson(config::Config& config, const bson::BsonDocument& doc);

}  // namespace common::config_bson
