/*
 * Turns an export's layout (the root file with its columns, the child files with the fields they
 * came from) into a small YAML text and parses such text back. The writer quotes names holding
 * bytes outside a narrow set and the reader undoes those escapes, so the two must change together.
 * Reading goes line by line: values gather in one Item until the next "- " or the end of the text,
 * then addItem checks it and moves it into the layout. It is no general YAML parser: indentation
 * is dropped, and keys it does not know are parsed but not kept.
 */
#include "db/src/exim/export_layout.h"

#include <optional>

#include "lib/utils/path.h"

namespace exim {

using utils::Error;
using utils::fail;
using utils::Result;

namespace {

// Space, comma, colon, brackets, quote and backslash are not plain, as the reader gives them a
// meaning. The parameter must stay unsigned for the 0x80 test, which lets UTF-8 letters through
// unquoted.
bool plainByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '.' || c == '/' || c == '-' || c == '$' || c >= 0x80;
}

void appendName(std::string& out, std::string_view name) {
  // An empty name is quoted too: a bare one would leave "key:" once the reader trims the line, and
  // a line without ": " is skipped.
  bool plain = !name.empty();
  for (unsigned char c : name) plain = plain && plainByte(c);
  if (plain) {
    out += name;
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : name) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      // A line feed becomes \x0a, because readExportLayout cuts the text at line feeds before it
      // looks at quotes.
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

void appendList(std::string& out, const std::vector<std::string>& names) {
  out.push_back('[');
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    appendName(out, names[i]);
  }
  out.push_back(']');
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads one name at the front of `s` (plain up to `stop`, or quoted) and
// moves past it.
Result<std::string> readName(std::string_view& s, std::string_view stop) {
  std::string out;
  if (!s.starts_with('"')) {
    // The stop character stays in `s`, so that readList can tell a comma from the closing bracket.
    const size_t end = s.find_first_of(stop);
    out = s.substr(0, end);
    s.remove_prefix(end == std::string_view::npos ? s.size() : end);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  }
  for (size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    // Leaving the loop, here or by running out of text before a closing quote, ends in
    // InvalidManifest.
    if (i + 1 >= s.size()) break;
    const char e = s[++i];
    if (e != 'x') {
      out.push_back(e);
      continue;
    }
    if (i + 2 >= s.size()) break;
    const int hi = hexValue(s[i + 1]);
    const int lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) break;
    // For \x0a this is 0 * 16 + 10 = 10. `i` stands on the x, so adding 2 puts it on the last
    // digit and the loop steps past it.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return fail(Error::InvalidManifest);
}

Result<std::vector<std::string>> readList(std::string_view s) {
  std::vector<std::string> out;
  if (!s.starts_with('[')) return fail(Error::InvalidManifest);
  s.remove_prefix(1);
  while (true) {
    while (s.starts_with(' ')) s.remove_prefix(1);
    if (s.starts_with(']') && out.empty()) return out;
    auto name = readName(s, ",]");
    if (!name) return fail(name.error());
    out.push_back(std::move(*name));
    while (s.starts_with(' ')) s.remove_prefix(1);
    if (s.starts_with(']')) return out;
    if (!s.starts_with(',')) return fail(Error::InvalidManifest);
    s.remove_prefix(1);
  }
}

std::string_view lastPart(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// One "- name:" item of the file list while it is read.
struct Item {
  std::string file;
  std::optional<std::string> role;
  std::optional<std::string> field;
  std::vector<std::string> fields;
  std::vector<std::string> injected;
  bool document = false;
};

// Moves the strings out of `item`, so the caller must start a new one afterwards. A second parent
// falls through to the role check and fails, as does an item without a role.
Result<void> addItem(ExportLayout& layout, bool& has_root, Item& item) {
  if (item.role == "parent" && !has_root) {
    has_root = true;
    layout.root_file = std::move(item.file);
    layout.root_fields = std::move(item.fields);
    return {};
  }
  if (item.role != "child") return fail(Error::InvalidManifest);
  std::string field;
  if (item.field) {
    field = std::move(*item.field);
  } else {
    std::string_view f = item.file;
    if (!f.starts_with("export_") || !f.ends_with(".csv")) return fail(Error::InvalidManifest);
    // Drops the 7 bytes of "export_" and the 4 of ".csv": "export_items.csv" has 16 bytes, 16 - 11
    // = 5, giving "items".
    field = f.substr(7, f.size() - 11);
  }
  layout.children.push_back(ExportLayout::Child{std::move(item.file), std::move(field),
                                                item.document, std::move(item.injected)});
  return {};
}

}  // namespace

std::string writeExportLayout(std::string_view store, std::string_view dir,
                              const ExportLayout& layout) {
  std::string out = "source: ";
  appendName(out, store);
  out += "\nformat: csv\nfiles:\n  - name: ";
  appendName(out, utils::path::join(dir, layout.root_file));
  out += "\n    role: parent\n    fields: ";
  appendList(out, layout.root_fields);
  out += "\n";
  for (const ExportLayout::Child& c : layout.children) {
    out += "  - name: ";
    appendName(out, utils::path::join(dir, c.file));
    out += "\n    role: child\n    parent_field: ";
    appendName(out, c.field);
    out += c.document ? "\n    embed: document" : "\n    embed: array";
    out += "\n    link_field: _parent_id\n    injected_fields: ";
    appendList(out, c.injected);
    out += "\n";
  }
  return out;
}

Result<ExportLayout> readExportLayout(std::string_view text) {
  ExportLayout layout;
  bool has_root = false;
  std::optional<Item> item;
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    while (line.starts_with(' ')) line.remove_prefix(1);
    if (line.starts_with("- ")) {
      // A new "- " is what completes the item before it.
      if (item) ORV_TRY(addItem(layout, has_root, *item));
      item.emplace();
      line.remove_prefix(2);
    }
    if (!item) continue;  // source, format, files
    const size_t colon = line.find(": ");
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    std::string_view value = line.substr(colon + 2);
    if (key == "fields" || key == "injected_fields") {
      auto list = readList(value);
      if (!list) return fail(list.error());
      (key == "fields" ? item->fields : item->injected) = std::move(*list);
      continue;
    }
    auto name = readName(value, "");
    if (!name) return fail(name.error());
    if (key == "name") {
      // The folder the writer joined on is dropped, leaving a bare file name in the layout.
      item->file = std::string(lastPart(*name));
    } else if (key == "role") {
      item->role = std::move(*name);
    } else if (key == "parent_field") {
      item->field = std::move(*name);
    } else if (key == "embed") {
      item->document = *name == "document";
    }
  }
  // No "- " follows the last item, so it is added here.
  if (item) ORV_TRY(addItem(layout, has_root, *item));
  if (!has_root) return fail(Error::InvalidManifest);
  return layout;
}

}  // namespace exim
