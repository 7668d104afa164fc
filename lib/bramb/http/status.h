/*
 * Gives each status its number, its reason phrase and, worked out at compile time, the length of
 * the longest phrase. The phrase lookup is constexpr because that length is found by running it
 * over a range of codes. A new status needs an enumerator and a case in the lookup; the length
 * then follows by itself.
 */
#pragma once
// The closed set of response statuses the framework sends, valued by their
// numeric code.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace bramb::http {

enum class Status : uint16_t {
  ok = 200,
  created = 201,
  no_content = 204,
  moved_permanently = 301,
  found = 302,
  not_modified = 304,
  bad_request = 400,
  unauthorized = 401,
  forbidden = 403,
  not_found = 404,
  method_not_allowed = 405,
  request_timeout = 408,
  entity_too_large = 413,
  too_many_requests = 429,
  internal_server_error = 500,
  not_implemented = 501,
  bad_gateway = 502,
  service_unavailable = 503,
  gateway_timeout = 504,
};

// The reason phrase ("OK", ..., "Entity Too Large" for 413).
constexpr std::string_view statusToString(Status s) {
  switch (s) {
    case Status::ok:
      return "OK";
    case Status::created:
      return "Created";
    case Status::no_content:
      return "No Content";
    case Status::moved_permanently:
      return "Moved Permanently";
    case Status::found:
      return "Found";
    case Status::not_modified:
      return "Not Modified";
    case Status::bad_request:
      return "Bad Request";
    case Status::unauthorized:
      return "Unauthorized";
    case Status::forbidden:
      return "Forbidden";
    case Status::not_found:
      return "Not Found";
    case Status::method_not_allowed:
      return "Method Not Allowed";
    case Status::request_timeout:
      return "Request Timeout";
    case Status::entity_too_large:
      return "Entity Too Large";
    case Status::too_many_requests:
      return "Too Many Requests";
    case Status::internal_server_error:
      return "Internal Server Error";
    case Status::not_implemented:
      return "Not Implemented";
    case Status::bad_gateway:
      return "Bad Gateway";
    case Status::service_unavailable:
      return "Service Unavailable";
    case Status::gateway_timeout:
      return "Gateway Timeout";
  }
  // A number without an enumerator still gets a phrase here; the length scan below ends up on this
  // line for most of its codes.
  return "Internal Server Error";
}

// Longest reason phrase, for buffers that hold a status line.
inline constexpr size_t kMaxReasonPhraseLength = [] {
  size_t longest = 0;
  // Casting codes that have no enumerator is well defined because the enum's underlying type is
  // fixed. The result is 21, from "Internal Server Error"; codes outside 100 to 599 are not
  // measured.
  for (unsigned code = 100; code < 600; ++code) {
    longest = std::max(longest, statusToString(static_cast<Status>(code)).size());
  }
  return longest;
}();

inline uint16_t statusCode(Status s) { return static_cast<uint16_t>(s); }

}  // namespace bramb::http
