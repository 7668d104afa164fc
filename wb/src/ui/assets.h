#pragma once

#include <string_view>

// The browser interface compiled into the workbench: one page, one script
// (the joined modules of wb/ui/js) and one style sheet. The bytes are
// generated at build time and live for the whole process; the views never
// dangle and the contents never change while the program runs.
namespace ui {

// "/" and "/index.html": text/html.
std::string_view page();
// "/index.js": application/javascript, loaded by the page as a module.
std::string_view script();
// "/index.css": text/css.
std::string_view styles();

inline constexpr std::string_view kPageType = "text/html";
inline constexpr std::string_view kScriptType = "application/javascript";
inline constexpr std::string_view kStylesType = "text/css";

}  // namespace ui
