#pragma once
// One-call record codec: a described record (see record.h) to BSON bytes and
// back. Use an Encoder directly to reuse its buffer across many records.

#include <string>
#include <string_view>

#include "lib/bson/decoder.h"
#include "lib/bson/encoder.h"

namespace bson {

// The encoded document, owned by the caller. Failures as Encoder::encode.
template <record::Record R>
[[nodiscard]] utils::Result<std::string> encode(const R& rec) {
  Encoder e;
  return e.encode(rec);
}

// The record read from `bytes`; its strings are its own copies. Failures as
// Decoder::decode.
template <record::Record R>
[[nodiscard]] utils::Result<R> decode(std::string_view bytes) {
  return Decoder(bytes).decode<R>();
}

}  // namespace bson
