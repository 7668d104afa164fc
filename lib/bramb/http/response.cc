/*
 * Edits a response's header list and writes the finished response into a buffer the caller owns.
 * setHeader() looks for line breaks when a header goes in; toBytes() looks for none and copies
 * names, values and body as they stand. The length line is computed from the body at that moment,
 * so the body must be complete before toBytes() runs.
 */
#include "lib/bramb/http/response.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>

#include "lib/bramb/http/ascii.h"

namespace bramb::http {

using utils::Error;
using utils::fail;

utils::Result<void> Response::setHeader(std::string_view name, std::string_view value) {
  if (name.find_first_of("\r\n") != std::string_view::npos ||
      value.find_first_of("\r\n") != std::string_view::npos) {
    return fail(Error::HeaderInjection);
  }
  // The search stops at the first match, so a second entry of that name pushed straight into the
  // public vector keeps its old value.
  for (Header& h : headers) {
    if (equalsIgnoreCase(h.name, name)) {
      h.value.assign(value);
      return {};
    }
  }
  headers.push_back({std::string(name), std::string(value)});
  return {};
}

void Response::removeHeader(std::string_view name) {
  std::erase_if(headers, [&](const Header& h) { return equalsIgnoreCase(h.name, name); });
}

namespace {
// The status line and the length line at their longest: a three-digit code,
// the longest phrase, a 64-bit length.
constexpr size_t kHeadLinesMax = std::string_view("HTTP/1.1 000 \r\n").size() +
                                 kMaxReasonPhraseLength +
                                 std::string_view("Content-Length: \r\n").size() +
                                 std::numeric_limits<uint64_t>::digits10 + 1;
}  // namespace

// toBytes() spells this line and the length line again in its own format string, so a change of
// shape belongs in both places.
std::string formatStatusLine(Status s) {
  std::string out = "HTTP/1.1 ";
  out.append(std::to_string(statusCode(s))).append(" ").append(statusToString(s)).append("\r\n");
  return out;
}

std::string formatLengthLine(uint64_t n) {
  return "Content-Length: " + std::to_string(n) + "\r\n";
}

utils::Result<size_t> Response::toBytes(std::span<char> buf) const {
  size_t used = 0;
  auto put = [&](std::string_view s) {
    // Compared by subtraction: used never exceeds buf.size(), so the difference cannot wrap.
    if (s.size() > buf.size() - used) return false;
    std::memcpy(buf.data() + used, s.data(), s.size());
    used += s.size();
    return true;
  };
  // Status and length lines are formatted on the stack: this runs for every
  // response, so it avoids heap strings.
  char line[128];
  // Without the phrase the two lines take 15 + 18 + 20 = 53 bytes, which leaves room for a phrase
  // of up to 74 bytes and the NUL.
  static_assert(sizeof line > kHeadLinesMax, "the two lines and snprintf's NUL must fit");
  int n = std::snprintf(line, sizeof(line), "HTTP/1.1 %u %.*s\r\nContent-Length: %zu\r\n",
                        static_cast<unsigned>(statusCode(status)),
                        static_cast<int>(statusToString(status).size()),
                        statusToString(status).data(), body.size());
  if (!put(std::string_view(line, static_cast<size_t>(n)))) return fail(Error::NoSpaceLeft);
  for (const Header& h : headers) {
    if (!put(h.name) || !put(": ") || !put(h.value) || !put("\r\n")) {
      return fail(Error::NoSpaceLeft);
    }
  }
  if (!put("\r\n") || !put(body)) return fail(Error::NoSpaceLeft);
  return used;
}

}  // namespace bramb::http
