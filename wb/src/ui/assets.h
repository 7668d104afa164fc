#pragma once

#include <string_view>

// The browser interface compiled into the workbench: one page, one script
// (the joined modules of wb/ui/js), one style sheet and the page's icon. The bytes are
// generated at build time and live for the whole process; the views never
// dangle and the contents never change while the program runs.
namespace ui {

// "/" and "/index.html": text/html.
std::string_view page();
// "/index.js": application/javascript, loaded by the page as a module.
std::string_view script();
// "/index.css": text/css.
std::string_view styles();
// "/favicon.svg": image/svg+xml, the icon the page names.
std::string_view icon();

inline constexpr std::string_view kPageType = "text/html";
inline constexpr std::string_view kScriptType = "application/javascript";
inline constexpr std::string_view kStylesType = "text/css";
inline constexpr std::string_view kIconType = "image/svg+xml";

}  // namespace ui
