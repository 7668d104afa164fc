/*
 * Maps file extensions to content types and content types to header text, in two independent
 * steps. An unknown extension gives no value, which leaves the choice of a default to the caller.
 */
#include "lib/bramb/http/mime.h"

#include "lib/bramb/http/ascii.h"

namespace bramb::http {

// The extension must come without its dot: "HTM" gives text_html, while ".htm" matches no entry.
std::optional<Mime> mimeFromExtension(std::string_view ext) {
  struct Entry {
    std::string_view ext;
    Mime mime;
  };
  // Several extensions may share a type, as jpg and jpeg do. The js entry selects
  // application_javascript, so text_javascript never results from an extension.
  static constexpr Entry kTable[] = {
      {"html", Mime::text_html},        {"htm", Mime::text_html},
      {"css", Mime::text_css},          {"js", Mime::application_javascript},
      {"json", Mime::application_json}, {"txt", Mime::text_plain},
      {"csv", Mime::text_csv},          {"png", Mime::image_png},
      {"jpg", Mime::image_jpeg},        {"jpeg", Mime::image_jpeg},
      {"gif", Mime::image_gif},         {"svg", Mime::image_svg_xml},
      {"webp", Mime::image_webp},       {"woff2", Mime::font_woff2},
  };
  for (const Entry& e : kTable) {
    if (equalsIgnoreCase(e.ext, ext)) return e.mime;
  }
  return std::nullopt;
}

std::string_view mimeToHttpString(Mime m) {
  switch (m) {
    case Mime::text_plain:
      return "text/plain";
    case Mime::text_html:
      // The only type here sent with a charset.
      return "text/html; charset=utf-8";
    case Mime::text_css:
      return "text/css";
    case Mime::text_javascript:
      return "text/javascript";
    case Mime::text_csv:
      return "text/csv";
    case Mime::application_json:
      return "application/json";
    case Mime::application_octet_stream:
      return "application/octet-stream";
    case Mime::application_javascript:
      return "application/javascript";
    case Mime::image_jpeg:
      return "image/jpeg";
    case Mime::image_png:
      return "image/png";
    case Mime::image_gif:
      return "image/gif";
    case Mime::image_svg_xml:
      return "image/svg+xml";
    case Mime::image_webp:
      return "image/webp";
    case Mime::font_woff2:
      return "font/woff2";
  }
  // A value outside the enumerators is sent as plain bytes.
  return "application/octet-stream";
}

}  // namespace bramb::http
