#include "db/src/common/config_yaml_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <type_traits>
#include <variant>

#include "db/src/common/config_keys.h"
#include "db/src/common/config_yaml_reader.h"
#include "lib/utils/path.h"
#include "lib/utils/utf8.h"

namespace common::config_yaml_writer {

using utils::fail;
using utils::Result;

namespace {

Result<void> writeAllFd(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(utils::errorFromErrno(errno, path));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// `text` as a YAML double-quoted scalar. Quotes, backslashes, control
// characters, and the characters YAML would fold as line breaks or refuse
// as unprintable are escaped, so the scalar reads back as exactly `text` and
// can never end the line early or start a new key.
std::string quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    size_t n = 0;
    if (auto d = utils::utf8::decode(text, i)) {
      cp = d->code_point;
      n = d->length;
    } else {
      // Not UTF-8: YAML cannot hold the byte; its escape reads back as the
      // code point of that value, which is the closest a YAML file allows.
      cp = static_cast<uint8_t>(text[i]);
      n = 1;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (n == 1 && cp >= 0x80)) {
          out += "\\x";
          out += kHex[cp >> 4];
          out += kHex[cp & 15];
        } else if (cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF) {
          out += "\\u";
          for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 15];
        } else {
          out.append(text.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

// The text of a value as the file holds it.
std::string valueText(const config_keys::Field& field) {
  return std::visit(
      [](const auto& p) -> std::string {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, std::monostate>) {
          return {};
        } else if constexpr (std::is_same_v<P, std::string*>) {
          return quoted(*p);
        } else if constexpr (std::is_same_v<P, std::optional<std::string>*>) {
          return quoted(**p);
        } else if constexpr (std::is_same_v<P, bool*>) {
          return *p ? "true" : "false";
        } else {
          return std::to_string(*p);
        }
      },
      field);
}

// True for a key the file leaves out because its absence reads back as the
// same value: an absent optional text, or an empty text that may be left
// out.
bool leftOut(const config_keys::Key& key, const config_keys::Field& field) {
  if (const auto* o = std::get_if<std::optional<std::string>*>(&field)) {
    return !(*o)->has_value();
  }
  if (key.omit_empty) return std::get<std::string*>(field)->empty();
  return false;
}

}  // namespace

std::string toYaml(const config::Config& c) {
  std::string out;
  for (const config_keys::Key& k : config_keys::keys()) {
    config_keys::Field field;
    if (!k.isSection()) {
      field = config_keys::fieldOf(k, c);
      if (leftOut(k, field)) continue;
    }
    out.append(2 * k.depth(), ' ');
    out += k.leaf();
    out += ':';
    if (!k.isSection()) {
      out += ' ';
      out += valueText(field);
    }
    out += '\n';
  }
  return out;
}

Result<void> save(const config::Config& config, std::string_view dir, std::string* why) {
  const std::string text = toYaml(config);
  // What the next start would read must be what was asked for: a value the
  // text cannot hold is refused here rather than lost in the file. The
  // derived paths are set from base_dir by every load.
  {
    auto back = config_yaml_reader::parse(text);
    // What every read derives is not the file's to hold.
    config::Config expected = config;
    config_yaml_reader::completeDerived(expected);
    if (back) {
      back->paths = config.paths;
      back->logging.path = config.logging.path;
      expected.paths = config.paths;
      expected.logging.path = config.logging.path;
    }
    if (!back || *back != expected) {
      if (why != nullptr) {
        const std::string key = back ? config_keys::firstDifference(expected, *back) : "";
        *why = key.empty() ? "the configuration file could not hold the settings"
                           : "the configuration file could not hold '" + key + "'";
      }
      return fail(utils::Error::InvalidConfig);
    }
  }
  const std::string target = utils::path::join(dir, config_yaml_reader::kFileName);
  // A name of its own per save, so two saves never write one temporary file.
  static std::atomic<uint64_t> counter{0};
  const std::string tmp = utils::path::join(dir, ".config.yaml.tmp-" + std::to_string(::getpid()) +
                                                     "-" + std::to_string(counter.fetch_add(1)));
  // The file holds the admin key: it is its owner's alone (0600, created so
  // under any umask).
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(utils::errorFromErrno(errno, tmp));
  // The mode is the program's, whatever the umask took from it.
  Result<void> r;
  if (::fchmod(fd, 0600) != 0) r = fail(utils::errorFromErrno(errno, tmp));
  if (r) r = writeAllFd(fd, text, tmp);
  if (r && ::fsync(fd) != 0) r = fail(utils::errorFromErrno(errno, tmp));
  if (::close(fd) != 0 && r) r = fail(utils::errorFromErrno(errno, tmp));
  if (r && ::rename(tmp.c_str(), target.c_str()) != 0)
    r = fail(utils::errorFromErrno(errno, target));
  if (!r) {
    ::unlink(tmp.c_str());
    return r;
  }
  // The rename is durable only once the directory entry is.
  const std::string dir_path = dir.empty() ? std::string(".") : std::string(dir);
  const int dfd = ::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return fail(utils::errorFromErrno(errno, dir_path));
  const int rc = ::fsync(dfd);
  const int err = errno;
  ::close(dfd);
  if (rc != 0) return fail(utils::errorFromErrno(err, dir_path));
  return {};
}

}  // namespace common::config_yaml_writer
