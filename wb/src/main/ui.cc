#include "wb/src/main/ui.h"

#include "wb/src/ui/assets.h"

namespace main_entry::ui {

namespace {

using bramb::http::Request;
using bramb::http::Response;

bramb::http::RouteHandler serve(std::string_view content_type, std::string_view (*body)()) {
  return [content_type, body](const Request&, Response& res) -> utils::Result<void> {
    ORV_TRY(res.setHeader("Content-Type", content_type));
    // The interface acts with the workbench's full powers: a page of another
    // site must not show it in a frame, where a click meant for that page
    // could land on a button of this one. Old browsers read the first
    // header, current ones the policy.
    ORV_TRY(res.setHeader("X-Frame-Options", "SAMEORIGIN"));
    ORV_TRY(res.setHeader("Content-Security-Policy", "frame-ancestors 'self'"));
    res.write(body());
    return {};
  };
}

}  // namespace

std::string_view pageBody() { return ::ui::page(); }

std::string_view scriptBody() { return ::ui::script(); }

std::string_view styleBody() { return ::ui::styles(); }

std::string_view iconBody() { return ::ui::icon(); }

void addRoutes(bramb::http::Router& router) {
  router.get("/", serve(::ui::kPageType, &pageBody));
  router.get("/index.html", serve(::ui::kPageType, &pageBody));
  router.get("/index.js", serve(::ui::kScriptType, &scriptBody));
  router.get("/index.css", serve(::ui::kStylesType, &styleBody));
  // Browsers ask for the icon the page names on every load.
  router.get("/favicon.svg", serve(::ui::kIconType, &iconBody));
}

}  // namespace main_entry::ui
