#pragma once
// Undoes the content codings of an HTTP reply body ("Content-Encoding"):
// gzip, deflate and zstd. The workbench never compresses its replies, but a
// proxy in front of it may.
//
// Thread-safety: stateless; safe from any thread.

#include <string>
#include <string_view>

#include "lib/utils/error.h"

namespace deploy::content_coding {

// The body with every coding named in `content_encoding` undone, the last
// one named first (codings are listed in the order they were applied).
// Names compare without regard to case; "identity" and an empty list leave
// the body as it is. "deflate" takes zlib-wrapped data and, as some servers
// send, raw deflate data. Fails with InvalidResponse for an unknown coding
// or a body that does not decode whole under its coding.
utils::Result<std::string> decode(std::string_view content_encoding, std::string body);

}  // namespace deploy::content_coding
