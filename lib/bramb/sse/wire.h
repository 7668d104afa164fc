#pragma once
// The server-sent-events wire format. Every line ends with a single line
// feed; the stream has no length and no chunked framing: it runs until the
// connection closes.

#include <cstdint>
#include <string>
#include <string_view>

namespace bramb::sse::wire {

// Written once, before anything else of the stream.
inline constexpr std::string_view kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
    "Connection: keep-alive\r\n\r\n";

// "id: <id>\n", "event: <name>\n" (only for a non-empty name), the data
// lines, then "\n". Empty data is the line "data:"; otherwise the data is cut
// at every CR, LF or CR LF and each piece becomes "data: <piece>", so no
// payload byte can end an event early or start a field of its own. A break
// at the very end of the data adds no line.
void appendEvent(std::string& out, uint64_t id, std::string_view name, std::string_view data);
// The keep-alive comment ":\n\n".
void appendHeartbeat(std::string& out);
// "retry: <ms>\n\n".
void appendRetry(std::string& out, uint32_t ms);

// True when `name` can be written as an event name: it holds no CR or LF.
bool validEventName(std::string_view name);

}  // namespace bramb::sse::wire
