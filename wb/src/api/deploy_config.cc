#include "wb/src/api/deploy_config.h"

#include <utility>
#include <vector>

#include "lib/bramb/client.h"
#include "lib/utils/utf8.h"

namespace api::deploy_config {

namespace {

std::string_view trim(std::string_view s, std::string_view set = " \t\r") {
  const size_t b = s.find_first_not_of(set);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(set) - b + 1);
}

// The pieces between line feeds; a final line feed gives an empty last piece.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// A double-quoted YAML scalar at the start of `s`: its text, and where the
// closing quote ends; nullopt when it is not closed on this line or holds
// an escape YAML does not define.
std::optional<std::pair<std::string, size_t>> doubleQuoted(std::string_view s) {
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') return std::make_pair(out, i + 1);
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i == s.size()) return std::nullopt;
    size_t hex = 0;
    switch (s[i]) {
      case '0': out.push_back('\0'); break;
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 't': case '\t': out.push_back('\t'); break;
      case 'n': out.push_back('\n'); break;
      case 'v': out.push_back('\v'); break;
      case 'f': out.push_back('\f'); break;
      case 'r': out.push_back('\r'); break;
      case 'e': out.push_back('\x1B'); break;
      case ' ': case '"': case '/': case '\\': out.push_back(s[i]); break;
      case 'N': utils::utf8::append(out, 0x85); break;
      case '_': utils::utf8::append(out, 0xA0); break;
      case 'L': utils::utf8::append(out, 0x2028); break;
      case 'P': utils::utf8::append(out, 0x2029); break;
      case 'x': hex = 2; break;
      case 'u': hex = 4; break;
      case 'U': hex = 8; break;
      default: return std::nullopt;
    }
    if (hex == 0) continue;
    if (i + hex >= s.size()) return std::nullopt;
    uint32_t cp = 0;
    for (size_t j = 1; j <= hex; ++j) {
      const char h = s[i + j];
      const int d = h >= '0' && h <= '9'   ? h - '0'
                    : h >= 'a' && h <= 'f' ? h - 'a' + 10
                    : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                           : -1;
      if (d < 0) return std::nullopt;
      cp = cp * 16 + static_cast<uint32_t>(d);
    }
    if (cp > utils::utf8::kMaxCodePoint || utils::utf8::isSurrogate(cp)) return std::nullopt;
    utils::utf8::append(out, cp);
    i += hex;
  }
  return std::nullopt;
}

// A single-quoted YAML scalar at the start of `s` ('' stands for ').
std::optional<std::pair<std::string, size_t>> singleQuoted(std::string_view s) {
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] != '\'') {
      out.push_back(s[i]);
    } else if (i + 1 < s.size() && s[i + 1] == '\'') {
      out.push_back('\'');
      ++i;
    } else {
      return std::make_pair(out, i + 1);
    }
  }
  return std::nullopt;
}

// The key a trimmed line starts, as the server's YAML reader reads it.
struct LineKey {
  std::string key;
  // Where the value starts in the trimmed line: just after the colon.
  size_t value_at = 0;
};

// A plain key ends as YAML ends it, at the first colon followed by a blank
// or the end of the line ("name:x: 1" is the key "name:x").
std::optional<LineKey> lineKey(std::string_view trimmed) {
  // A byte-order mark before the first key is no part of it.
  const size_t skip = trimmed.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  const std::string_view t = trimmed.substr(skip);
  if (t.empty()) return std::nullopt;
  size_t colon = 0;
  std::string key;
  if (t[0] == '"' || t[0] == '\'') {
    auto q = t[0] == '"' ? doubleQuoted(t) : singleQuoted(t);
    if (!q) return std::nullopt;
    key = std::move(q->first);
    colon = t.find_first_not_of(" \t", q->second);
    if (colon == std::string_view::npos || t[colon] != ':') return std::nullopt;
  } else {
    // Characters that start something other than a plain key (flow
    // collections, anchors, tags, aliases, comments, block indicators).
    constexpr std::string_view kIndicators = ",[]{}#&*!|>%@`";
    if (kIndicators.find(t[0]) != std::string_view::npos) return std::nullopt;
    if ((t[0] == '-' || t[0] == '?' || t[0] == ':') &&
        (t.size() == 1 || t[1] == ' ' || t[1] == '\t')) {
      return std::nullopt;
    }
    colon = 0;
    while (true) {
      colon = t.find(':', colon);
      if (colon == std::string_view::npos) return std::nullopt;
      if (colon + 1 == t.size() || t[colon + 1] == ' ' || t[colon + 1] == '\t') {
        break;
      }
      ++colon;
    }
    key = std::string(trim(t.substr(0, colon), " \t"));
  }
  return LineKey{std::move(key), skip + colon + 1};
}

// True when the line's key is `field` as the server looks fields up: its
// own name, or with '-' for every '_'.
bool keyIs(const std::optional<LineKey>& k, std::string_view field) {
  if (!k || k->key.size() != field.size()) return false;
  for (size_t i = 0; i < field.size(); ++i) {
    if (k->key[i] != field[i] && !(field[i] == '_' && k->key[i] == '-')) return false;
  }
  return true;
}

bool indented(std::string_view line) {
  return !line.empty() && (line[0] == ' ' || line[0] == '\t');
}

// A line that closes the section it follows: not blank, not indented and
// not a comment (YAML reads a comment anywhere as nothing).
bool endsSection(std::string_view line) {
  const std::string_view t = trim(line);
  return !t.empty() && t[0] != '#' && !indented(line);
}

size_t indentOf(std::string_view line) {
  const size_t n = line.find_first_not_of(" \t");
  return n == std::string_view::npos ? line.size() : n;
}

// Collects output lines, one line feed between them.
struct Out {
  std::string text;
  void emit(std::string_view line) {
    if (!text.empty()) text.push_back('\n');
    text.append(line);
  }
  void append(std::string_view line) {
    text.push_back('\n');
    text.append(line);
  }
};

}  // namespace

std::string yamlQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

std::string rewriteServiceConfig(std::string_view text, const ServiceRewrite& in,
                                 std::vector<size_t>* touched) {
  const uint16_t repl_port = static_cast<uint16_t>(in.port + 1);
  // The replica lines go in at the indentation of the section's own keys.
  std::string repl_indent = "  ";
  const auto replPortLine = [&] { return repl_indent + "port: " + std::to_string(repl_port); };
  const auto replAddrLine = [&] { return repl_indent + "address: " + yamlQuote(in.replica_address); };
  Out out;
  bool wasm = false, http = false, replica = false, repl_written = false, module_port = false;
  bool seen_wasm = false, wasm_http = false, repl_indent_known = false;
  // The security section, and whether it gives the admin user's key.
  bool security = false, seen_security = false, admin_key_given = false, admin_key_written = false;
  std::string sec_indent = "  ";
  bool sec_indent_known = false;
  const auto adminKeyLine = [&] { return sec_indent + "admin_default_key: " + yamlQuote(in.admin_key); };
  const std::vector<std::string_view> lines = splitLines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::string_view t = trim(line);
    const auto k = lineKey(t);
    // A line dropped or replaced: the caller checks it held one whole entry.
    const auto touch = [&] {
      if (touched != nullptr) touched->push_back(i);
    };
    // Its replacement keeps its indentation.
    const auto keepIndent = [&](std::string_view rest) {
      return std::string(line.substr(0, indentOf(line))) + std::string(rest);
    };
    // A line that ends a section is judged as a top-level line: a `port`
    // there is the server's own port, which the workbench sets.
    const bool ends = endsSection(line);
    if (wasm && ends) {
      // A wasm section without an http subsection gets one where it ends.
      if (!module_port && !wasm_http) {
        out.emit("  http:");
        out.emit("    port: " + std::to_string(in.wasm_port));
        module_port = true;
      }
      wasm = http = false;
    }
    if (replica && ends) {
      if (in.command && !repl_written) {
        out.emit(replPortLine());
        out.emit(replAddrLine());
        repl_written = true;
      }
      replica = false;
    }
    if (security && ends) {
      if (!in.admin_key.empty() && !admin_key_given) {
        out.emit(adminKeyLine());
        admin_key_written = true;
      }
      security = false;
    }
    if (!indented(line) && keyIs(k, "security")) {
      security = seen_security = true;
    } else if (security && !t.empty() && t[0] != '#') {
      if (!sec_indent_known) {
        sec_indent = std::string(line.substr(0, indentOf(line)));
        sec_indent_known = true;
      }
      if (keyIs(k, "admin_default_key")) admin_key_given = true;
    }
    // The keys the workbench owns are top-level ones; the same names in a
    // section are other settings.
    const bool top = !indented(line);
    if (top && (keyIs(k, "base_dir") || keyIs(k, "name") || keyIs(k, "port") ||
                (!in.exchange_dir.empty() && keyIs(k, "exchange_dir")))) {
      touch();
      continue;
    }
    if (top && keyIs(k, "wasm")) {
      wasm = seen_wasm = true;
      http = wasm_http = false;
    } else if (wasm && keyIs(k, "http")) {
      http = wasm_http = true;
    } else if (http && line.size() >= 4 && !t.empty() && line.starts_with("  ") &&
               line[2] != ' ') {
      http = false;
    }
    if (http && keyIs(k, "port")) {
      out.emit(keepIndent("port: " + std::to_string(in.wasm_port)));
      module_port = true;
      touch();
      continue;
    }
    if (top && keyIs(k, "replica")) {
      replica = true;
    } else if (replica && in.command) {
      if (!repl_indent_known && !t.empty() && t[0] != '#') {
        repl_indent = std::string(line.substr(0, indentOf(line)));
        repl_indent_known = true;
      }
      if (keyIs(k, "enabled")) {
        out.emit(keepIndent("enabled: true"));
        touch();
        continue;
      }
      if (keyIs(k, "port") || keyIs(k, "address")) {
        touch();
        continue;
      }
    }
    out.emit(line);
  }
  // The http lines go where wasm.http belongs: into a wasm section still
  // open at the end (before any appended replica lines), or a new one.
  const auto appendHttp = [&] {
    out.append("  http:");
    out.append("    port: " + std::to_string(in.wasm_port));
  };
  if (!module_port && wasm) appendHttp();
  if (!in.admin_key.empty() && !admin_key_given && !admin_key_written) {
    if (!seen_security) {
      sec_indent = "  ";
      out.append("security:");
    }
    out.append(adminKeyLine());
    admin_key_written = true;
  }
  if (in.admin_key_added != nullptr) *in.admin_key_added = admin_key_written;
  if (in.command && !repl_written) {
    if (!replica) {
      repl_indent = "  ";
      out.append("replica:");
      out.append("  enabled: true");
    }
    out.append(replPortLine());
    out.append(replAddrLine());
  }
  if (!module_port && !wasm) {
    if (!seen_wasm) out.append("wasm:");
    appendHttp();
  }
  out.append("port: " + std::to_string(in.port));
  out.append("base_dir: " + yamlQuote(in.service_dir));
  out.append("name: " + yamlQuote(in.name));
  if (!in.exchange_dir.empty()) out.append("exchange_dir: " + yamlQuote(in.exchange_dir));
  out.text.push_back('\n');
  return out.text;
}

// g++ 12 at -O2 takes the test of sub_indent below for a read of an unset
// std::optional (a known false positive of its optional<size_t>).
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
std::optional<std::string> enableWasm(std::string_view text) {
  const std::vector<std::string_view> lines = splitLines(text);
  bool in_wasm = false, seen = false, changed = false, has_enabled = false;
  // Indentation of the section's own keys, and of an open subsection header.
  std::optional<size_t> key_indent;
  std::optional<size_t> sub_indent;
  size_t header = 0;
  std::vector<std::string> out;
  out.reserve(lines.size() + 1);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::string_view t = trim(line);
    const auto k = lineKey(t);
    if (!in_wasm && !seen && !indented(line) && keyIs(k, "wasm")) {
      in_wasm = seen = true;
      header = i;
    } else if (in_wasm && endsSection(line)) {
      in_wasm = false;
    } else if (in_wasm && !t.empty() && t[0] != '#') {
      const size_t ind = indentOf(line);
      if (sub_indent && ind <= *sub_indent) sub_indent.reset();
      if (!key_indent) key_indent = ind;
      if (!sub_indent && ind == *key_indent) {
        if (keyIs(k, "enabled")) {
          has_enabled = true;
          if (trim(t.substr(k->value_at), " \t\"'") != "true") {
            out.push_back(std::string(line.substr(0, ind)) + "enabled: true");
            changed = true;
            continue;
          }
        } else if (t.back() == ':') {
          sub_indent = ind;
        }
      }
    }
    out.push_back(std::string(line));
  }
  if (!seen) return std::nullopt;
  if (!has_enabled) {
    out.insert(out.begin() + static_cast<ptrdiff_t>(header) + 1,
               std::string(key_indent.value_or(2), ' ') + "enabled: true");
    changed = true;
  }
  if (!changed) return std::nullopt;
  std::string joined;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) joined.push_back('\n');
    joined += out[i];
  }
  return joined;
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

std::string transformConfigForQuery(std::string_view text, const QueryRewrite& in,
                                    std::vector<size_t>* touched) {
  Out out;
  bool replica = false;
  // Indentation of the replica section's own keys, once seen (npos
  // before: a plain value, as g++ 12 takes an optional<size_t> here for
  // one read unset).
  size_t key_indent = std::string_view::npos;
  const std::vector<std::string_view> lines = splitLines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::string_view t = trim(line);
    const auto k = lineKey(t);
    const auto touch = [&] {
      if (touched != nullptr) touched->push_back(i);
    };
    const auto keepIndent = [&](std::string_view rest) {
      return std::string(line.substr(0, indentOf(line))) + std::string(rest);
    };
    if (endsSection(line)) replica = false;
    // Only top-level keys are the server's own port, folder and role.
    const bool top = !indented(line);
    if (top && (keyIs(k, "service_type") || keyIs(k, "base_dir") || keyIs(k, "port") ||
                (!in.exchange_dir.empty() && keyIs(k, "exchange_dir")))) {
      touch();
      continue;
    }
    if (top && keyIs(k, "replica")) {
      out.emit(line);
      replica = true;
      key_indent = std::string_view::npos;
      continue;
    }
    if (replica && !t.empty() && t[0] != '#') {
      if (key_indent == std::string_view::npos) key_indent = indentOf(line);
      if (indentOf(line) == key_indent) {
        std::optional<std::string> replaced;
        if (keyIs(k, "enabled")) {
          replaced = keepIndent("enabled: false");
        } else if (keyIs(k, "address")) {
          replaced = keepIndent("address: " + yamlQuote(in.primary_host));
        } else if (keyIs(k, "port")) {
          replaced = keepIndent("port: " + std::to_string(in.primary_port));
        }
        if (replaced) {
          out.emit(*replaced);
          touch();
          continue;
        }
      }
    }
    if (!in.listen_address.empty() && top && keyIs(k, "address")) {
      out.emit("address: " + yamlQuote(in.listen_address));
      touch();
      continue;
    }
    out.emit(line);
  }
  out.append("service_type: \"query\"");
  out.append("port: " + std::to_string(in.replica_port));
  out.append("base_dir: " + yamlQuote(in.service_dir));
  if (!in.exchange_dir.empty()) out.append("exchange_dir: " + yamlQuote(in.exchange_dir));
  return out.text;
}

bool isValidHost(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  return bramb::client::isValidHostName(host);
}

}  // namespace api::deploy_config
