#pragma once
// Reading the parts of a multipart/form-data body. Everything is a view into
// the body; nothing is copied and nothing fails: malformed input ends the
// iteration.

#include <cstddef>
#include <optional>
#include <string_view>

namespace bramb::http::multipart {

struct Part {
  std::string_view name;  // form field name; empty when the part has only a file name
  std::optional<std::string_view> filename;
  std::optional<std::string_view> content_type;
  std::string_view data;
};

// The boundary named by a Content-Type value (without the leading "--"), or
// nullopt when the value names none. A quoted boundary loses its quotes; an
// unquoted one runs to the end of the value.
std::optional<std::string_view> extractBoundary(std::string_view content_type);

// The value of parameter `param` in a Content-Disposition value, or nullopt.
// The parameter must start the value or follow ";", " " or "\t", so "name" is
// never found inside "filename".
std::optional<std::string_view> extractParam(std::string_view value, std::string_view param);

class PartIterator {
 public:
  PartIterator(std::string_view boundary, std::string_view body) : boundary_(boundary), body_(body) {}

  // The next part, or nullopt when the parts end (closing delimiter, no
  // further delimiter, or a part without headers, name and file name).
  std::optional<Part> next();

 private:
  size_t findDelimiter(size_t from) const;

  std::string_view boundary_;
  std::string_view body_;
  size_t pos_ = 0;
};

}  // namespace bramb::http::multipart
