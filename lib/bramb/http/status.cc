/*
 * Turns a status into its reason phrase through a switch with one case per enumerator and no
 * default, so a compiler that warns about unhandled enumerators can point out a status added
 * without its phrase.
 */
#include "lib/bramb/http/status.h"

namespace bramb::http {

std::string_view statusToString(Status s) {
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
  // Reached only by a value outside the enumerators, which a cast can produce:
  // static_cast<Status>(418) matches no case and yields the phrase of 500.
  return "Internal Server Error";
}

}  // namespace bramb::http
