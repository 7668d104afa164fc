#pragma once
// Content types of static files, chosen by file extension.

#include <cstdint>
#include <optional>
#include <string_view>

namespace bramb::http {

enum class Mime : uint8_t {
  text_plain = 0,
  text_html = 1,
  text_css = 2,
  text_javascript = 3,
  text_csv = 4,
  application_json = 5,
  application_octet_stream = 6,
  application_javascript = 7,
  image_jpeg = 8,
  image_png = 9,
  image_gif = 10,
  image_svg_xml = 11,
  image_webp = 12,
  font_woff2 = 13,
};

// The type of an extension given without its dot, compared ignoring ASCII
// case; nullopt for an unknown extension.
std::optional<Mime> mimeFromExtension(std::string_view ext);

// The Content-Type value ("text/html; charset=utf-8", ...).
std::string_view mimeToHttpString(Mime m);

}  // namespace bramb::http
