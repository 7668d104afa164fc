#include "wb/src/main/ui.h"

namespace main_entry::ui {

namespace {

using bramb::http::Request;
using bramb::http::Response;

bramb::http::RouteHandler serve(std::string_view content_type, std::string_view (*body)()) {
  return [content_type, body](const Request&, Response& res) -> utils::Result<void> {
    ORV_TRY(res.setHeader("Content-Type", content_type));
    res.write(body());
    return {};
  };
}

}  // namespace

std::string_view pageBody() {
  return "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<title>Orvane Workbench</title>\n<link rel=\"icon\" href=\"/favicon.svg\">\n"
         "<link rel=\"stylesheet\" href=\"/index.css\">\n"
         "<script type=\"module\" src=\"/index.js\"></script>\n</head>\n<body>\n"
         "<div id=\"app\"><p>The browser interface is not available yet; the JSON API "
         "under /api/ is.</p></div>\n</body>\n</html>\n";
}

std::string_view scriptBody() { return "// The browser interface is not available yet.\n"; }

std::string_view styleBody() { return "body { font-family: sans-serif; margin: 2rem; }\n"; }

void addRoutes(bramb::http::Router& router) {
  router.get("/", serve("text/html", &pageBody));
  router.get("/index.html", serve("text/html", &pageBody));
  router.get("/index.js", serve("application/javascript", &scriptBody));
  router.get("/index.css", serve("text/css", &styleBody));
}

}  // namespace main_entry::ui
