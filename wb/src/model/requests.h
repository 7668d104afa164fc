#pragma once
// Request records of the data API, bound from the request by the web
// framework: from a JSON or form body (kBodyBound) or from the query string.
// Every member has a default, so any member may be left out.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "lib/bramb/http/binding.h"

namespace model::requests {

// The record of routes that read nothing from the request.
struct EmptyParams {
  static std::span<const bramb::http::Field<EmptyParams>> fields() { return {}; }
};

namespace system_db {

struct SystemDbConnectRequest {
  std::string key;
  std::string uid = "admin";
  static constexpr bool kBodyBound = true;
  static std::span<const bramb::http::Field<SystemDbConnectRequest>> fields() {
    static const bramb::http::Field<SystemDbConnectRequest> f[] = {
        {"key", &SystemDbConnectRequest::key}, {"uid", &SystemDbConnectRequest::uid}};
    return f;
  }
};

}  // namespace system_db

namespace connect {

struct ConnectRequest {
  std::optional<std::string> service;
  std::string uid;
  std::string key;
  // Index into the registry's database list, used when `service` is absent.
  std::optional<int32_t> db;
  static constexpr bool kBodyBound = true;
  static std::span<const bramb::http::Field<ConnectRequest>> fields() {
    static const bramb::http::Field<ConnectRequest> f[] = {{"service", &ConnectRequest::service},
                                                           {"uid", &ConnectRequest::uid},
                                                           {"key", &ConnectRequest::key},
                                                           {"db", &ConnectRequest::db}};
    return f;
  }
};

struct DisconnectRequest {
  std::optional<std::string> service;
  std::optional<int32_t> db;
  static constexpr bool kBodyBound = true;
  static std::span<const bramb::http::Field<DisconnectRequest>> fields() {
    static const bramb::http::Field<DisconnectRequest> f[] = {
        {"service", &DisconnectRequest::service}, {"db", &DisconnectRequest::db}};
    return f;
  }
};

}  // namespace connect

namespace schema {

struct SchemaRequest {
  std::string action;
  std::string ns;
  std::optional<std::string> service;
  std::string field;
  std::string field_type = "String";
  std::string unique = "true";
  std::string description;
  std::optional<int32_t> db;
  static constexpr bool kBodyBound = true;
  static std::span<const bramb::http::Field<SchemaRequest>> fields() {
    static const bramb::http::Field<SchemaRequest> f[] = {
        {"action", &SchemaRequest::action},           {"ns", &SchemaRequest::ns},
        {"service", &SchemaRequest::service},         {"field", &SchemaRequest::field},
        {"field_type", &SchemaRequest::field_type},   {"unique", &SchemaRequest::unique},
        {"description", &SchemaRequest::description}, {"db", &SchemaRequest::db}};
    return f;
  }
};

}  // namespace schema

namespace query {

struct QueryRequest {
  std::string query;
  std::optional<std::string> service;
  std::optional<int32_t> db;
  static constexpr bool kBodyBound = true;
  static std::span<const bramb::http::Field<QueryRequest>> fields() {
    static const bramb::http::Field<QueryRequest> f[] = {{"query", &QueryRequest::query},
                                                         {"service", &QueryRequest::service},
                                                         {"db", &QueryRequest::db}};
    return f;
  }
};

}  // namespace query

}  // namespace model::requests
