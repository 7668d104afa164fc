#pragma once
// Reading an HTTP message head (request or response) off a buffered stream:
// everything up to and including the empty line that ends the headers.

#include <cstddef>
#include <functional>

#include "lib/net/io.h"
#include "lib/utils/error.h"

namespace bramb::http {

enum class HeadResult { ok, too_large, closed, timed_out };

// Asked before each read of the stream with the number of head bytes
// already taken; false ends the head with timed_out.
using BeforeHeadRead = std::function<bool(size_t taken)>;

// Reads a message head into `head` (capacity `limit`) up to and including the
// first CR LF CR LF and sets `len`. too_large: `limit` bytes arrived without
// that ending (they are in `head`); closed: the stream ended or failed first;
// timed_out: `before_read` (when given) refused a further read. Bytes after
// the head stay in the reader. When `read_error` is given, a read failure
// behind `closed` is stored there.
HeadResult readHead(net::io::BufReader& reader, char* head, size_t limit, size_t& len,
                    utils::Error* read_error = nullptr, const BeforeHeadRead& before_read = {});

}  // namespace bramb::http
