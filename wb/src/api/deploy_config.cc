#include "wb/src/api/deploy_config.h"

#include <vector>

#include "lib/bramb/client.h"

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

bool startsWithKey(std::string_view trimmed, std::string_view key_colon) {
  return trimmed.starts_with(key_colon);
}

bool indented(std::string_view line) {
  return !line.empty() && (line[0] == ' ' || line[0] == '\t');
}

// A line that closes the section it follows: not blank and not indented.
bool endsSection(std::string_view line) { return !trim(line).empty() && !indented(line); }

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

std::optional<std::string> parseYamlField(std::string_view text, std::string_view key) {
  for (std::string_view line : splitLines(text)) {
    const std::string_view t = trim(line);
    if (t.size() <= key.size() || !t.starts_with(key) || t[key.size()] != ':') continue;
    const std::string_view v = trim(t.substr(key.size() + 1), " \t\"");
    if (v.empty()) return std::nullopt;
    return std::string(v);
  }
  return std::nullopt;
}

std::string rewriteServiceConfig(std::string_view text, const ServiceRewrite& in) {
  const uint16_t repl_port = static_cast<uint16_t>(in.port + 1);
  const std::string repl_port_line = "  port: " + std::to_string(repl_port);
  const std::string repl_addr_line = "  address: " + yamlQuote(in.replica_address);
  Out out;
  bool wasm = false, http = false, replica = false, repl_written = false, module_port = false;
  bool seen_wasm = false;
  for (std::string_view line : splitLines(text)) {
    const std::string_view t = trim(line);
    if (startsWithKey(t, "base_dir:") || startsWithKey(t, "name:")) continue;
    if (!wasm && !replica && startsWithKey(t, "port:")) continue;
    bool check_http_end = true;
    bool to_replica = false;
    if (startsWithKey(t, "wasm:")) {
      wasm = seen_wasm = true;
      http = false;
    } else if (wasm && endsSection(line)) {
      wasm = http = false;
      check_http_end = false;
      to_replica = true;
    } else if (wasm && startsWithKey(t, "http:")) {
      http = true;
      check_http_end = false;
    }
    if (!to_replica) {
      if (check_http_end && http && line.size() >= 4 && !t.empty() && line.starts_with("  ") &&
          line[2] != ' ') {
        http = false;
      }
      if (http && startsWithKey(t, "port:")) {
        out.emit("    port: " + std::to_string(in.wasm_port));
        module_port = true;
        continue;
      }
    }
    if (startsWithKey(t, "replica:")) {
      replica = true;
    } else if (replica && endsSection(line)) {
      if (in.command && !repl_written) {
        out.emit(repl_port_line);
        out.emit(repl_addr_line);
        repl_written = true;
      }
      replica = false;
    } else if (replica && in.command) {
      if (startsWithKey(t, "enabled:")) {
        out.emit("  enabled: true");
        continue;
      }
      if (startsWithKey(t, "port:") || startsWithKey(t, "address:")) continue;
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
  if (in.command && !repl_written) {
    if (!replica) {
      out.append("replica:");
      out.append("  enabled: true");
    }
    out.append(repl_port_line);
    out.append(repl_addr_line);
  }
  if (!module_port && !wasm) {
    if (!seen_wasm) out.append("wasm:");
    appendHttp();
  }
  out.append("port: " + std::to_string(in.port));
  out.append("base_dir: " + yamlQuote(in.service_dir));
  out.append("name: " + yamlQuote(in.name));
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
    if (!in_wasm && !seen && !indented(line) && startsWithKey(t, "wasm:")) {
      in_wasm = seen = true;
      header = i;
    } else if (in_wasm && endsSection(line)) {
      in_wasm = false;
    } else if (in_wasm && !t.empty() && t[0] != '#') {
      const size_t ind = indentOf(line);
      if (sub_indent && ind <= *sub_indent) sub_indent.reset();
      if (!key_indent) key_indent = ind;
      if (!sub_indent && ind == *key_indent) {
        if (startsWithKey(t, "enabled:")) {
          has_enabled = true;
          if (trim(t.substr(8), " \t\"'") != "true") {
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

std::string transformConfigForQuery(std::string_view text, const QueryRewrite& in) {
  Out out;
  bool replica = false;
  for (std::string_view line : splitLines(text)) {
    const std::string_view t = trim(line);
    if (startsWithKey(t, "service_type:") || startsWithKey(t, "base_dir:")) continue;
    if (!replica && startsWithKey(t, "port:")) continue;
    if (startsWithKey(t, "replica:")) {
      out.emit(line);
      replica = true;
      continue;
    }
    if (replica && (t.empty() || indented(line))) {
      if (startsWithKey(t, "enabled:")) {
        out.emit("  enabled: false");
      } else if (startsWithKey(t, "address:")) {
        out.emit("  address: " + yamlQuote(in.primary_host));
      } else if (startsWithKey(t, "port:")) {
        out.emit("  port: " + std::to_string(in.primary_port));
      } else {
        out.emit(line);
      }
      continue;
    }
    replica = false;
    if (!in.listen_address.empty() && !indented(line) && startsWithKey(t, "address:")) {
      out.emit("address: " + yamlQuote(in.listen_address));
      continue;
    }
    out.emit(line);
  }
  out.append("service_type: \"query\"");
  out.append("port: " + std::to_string(in.replica_port));
  out.append("base_dir: " + yamlQuote(in.service_dir));
  return out.text;
}

bool isValidHost(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  return bramb::client::isValidHostName(host);
}

}  // namespace api::deploy_config
