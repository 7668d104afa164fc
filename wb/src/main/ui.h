#pragma once
// The built-in browser interface: one page, one script, one style sheet and
// the page's icon, compiled into the program and served from memory by
// router routes (no gate, no CORS headers, no response hook). They may be
// framed only by pages of the workbench's own origin.
//
// Thread-safety: the bodies are constants.

#include <string_view>

#include "lib/bramb/http/router.h"

namespace main_entry::ui {

// The page served at "/" and "/index.html".
std::string_view pageBody();
// The script served at "/index.js".
std::string_view scriptBody();
// The style sheet served at "/index.css".
std::string_view styleBody();
// The icon served at "/favicon.svg", which the page names.
std::string_view iconBody();

// Adds GET "/", "/index.html", "/index.js", "/index.css" and "/favicon.svg"
// to the router, in that order.
void addRoutes(bramb::http::Router& router);

}  // namespace main_entry::ui
