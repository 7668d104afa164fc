/*
 * Copies buffered bytes into the caller's array piece by piece until the blank line appears,
 * filling the reader only when its buffer is empty.
 */
#include "lib/bramb/http/head_reader.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace bramb::http {

HeadResult readHead(net::io::BufReader& reader, char* head, size_t limit, size_t& len,
                    utils::Error* read_error, const BeforeHeadRead& before_read) {
  len = 0;
  while (true) {
    std::string_view avail = reader.buffered();
    if (avail.empty()) {
      if (before_read && !before_read(len)) return HeadResult::timed_out;
      auto more = reader.fill();
      if (!more && read_error != nullptr) *read_error = more.error();
      if (!more || !*more) return HeadResult::closed;
      continue;
    }
    size_t take = std::min(avail.size(), limit - len);
    std::memcpy(head + len, avail.data(), take);
    // The terminator may straddle what was stored before and the new bytes.
    size_t from = len >= 3 ? len - 3 : 0;
    std::string_view hay(head + from, len + take - from);
    size_t at = hay.find("\r\n\r\n");
    if (at != std::string_view::npos) {
      size_t end = from + at + 4;
      // Only the new bytes are consumed, as the earlier ones already were. If 50 stored bytes end
      // in CR LF CR and LF comes next, the search starts at 47, end is 51 and one byte is
      // consumed.
      reader.consume(end - len);
      len = end;
      return HeadResult::ok;
    }
    reader.consume(take);
    len += take;
    if (len == limit) return HeadResult::too_large;
  }
}

}  // namespace bramb::http
