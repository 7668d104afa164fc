/*
 * Formats server-sent events by appending to the caller's buffer, so several frames can be built
 * up in one string.
 */
#include "lib/bramb/sse/wire.h"

namespace bramb::sse::wire {

void appendEvent(std::string& out, uint64_t id, std::string_view name, std::string_view data) {
  out.append("id: ").append(std::to_string(id)).push_back('\n');
  if (!name.empty()) out.append("event: ").append(name).push_back('\n');
  if (data.empty()) {
    out.append("data:\n");
  } else {
    size_t pos = 0;
    while (pos < data.size()) {
      // For "a\r\n\r\nb" the pieces are "a", "" and "b"; the empty one still gets its data line.
      // For "a\n" pos becomes 2, the size, and the loop ends after one line.
      size_t brk = data.find_first_of("\r\n", pos);
      // Without a further break, npos as the length takes the rest of the data.
      std::string_view piece = data.substr(pos, brk == std::string_view::npos ? brk : brk - pos);
      out.append("data: ").append(piece).push_back('\n');
      if (brk == std::string_view::npos) break;
      // CR LF is one break, a lone CR or LF another.
      pos = brk + ((data[brk] == '\r' && brk + 1 < data.size() && data[brk + 1] == '\n') ? 2 : 1);
    }
  }
  out.push_back('\n');
}

void appendHeartbeat(std::string& out) { out.append(":\n\n"); }

void appendRetry(std::string& out, uint32_t ms) {
  out.append("retry: ").append(std::to_string(ms)).append("\n\n");
}

bool validEventName(std::string_view name) {
  return name.find_first_of("\r\n") == std::string_view::npos;
}

}  // namespace bramb::sse::wire
