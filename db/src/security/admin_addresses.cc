/*
 * Turns a list of address and user name pairs into a small text file and back, refusing on reading
 * whatever falls outside the format. Saving builds the whole text in memory and hands it over for
 * one replacing write. Loading reads the file under a size cap, checks the header, then parses
 * line by line, and a single bad line fails the whole load. Both directions share the same limits,
 * so a change to one of them must keep written files readable. After a refused load, the caller
 * can move the file away before saving again.
 */
#include "db/src/security/admin_addresses.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "lib/utils/file_read.h"
#include "lib/utils/file_write.h"
#include "lib/utils/hash.h"
#include "lib/utils/log.h"

namespace security::admin_addresses {

namespace {

using utils::Error;
using utils::fail;
using utils::Result;

constexpr std::string_view kHeader = "orvane admin addresses 1";
// An IPv4 address in text, and a user name of kMaxUsernameLength bytes in
// hex digits.
constexpr size_t kMaxAddress = 15;
constexpr size_t kMaxLine = kMaxAddress + 1 + 2 * kMaxNameLength + 1;
// With 256 entries of at most 15 + 1 + 512 + 1 = 529 bytes, the entries take up to 135424 bytes
// after the header line.
constexpr size_t kMaxFile = kHeader.size() + 1 + kMaxEntries * kMaxLine;

// Gives -1 for anything but a lower-case hex digit, so upper-case names in a file are refused.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// An address as the file holds it: the dotted digits of an IPv4 address.
bool validAddress(std::string_view address) {
  if (address.empty() || address.size() > kMaxAddress) return false;
  return std::all_of(address.begin(), address.end(),
                     [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// An entry the reader takes back.
bool writable(const Entry& e) {
  return validAddress(e.address) && !e.username.empty() && e.username.size() <= kMaxNameLength;
}

// One line "ADDRESS HEXNAME"; false when it is no such line.
bool parseLine(std::string_view line, Entry& out) {
  const size_t space = line.find(' ');
  if (space == std::string_view::npos) return false;
  const std::string_view address = line.substr(0, space);
  if (!validAddress(address)) return false;
  const std::string_view hex = line.substr(space + 1);
  // Two digits make one byte, so an odd count cannot be a name. A second space in the line lands
  // in this part and fails as a digit.
  if (hex.empty() || hex.size() % 2 != 0 || hex.size() > 2 * kMaxNameLength) return false;
  std::string name;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hexDigit(hex[i]);
    const int lo = hexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    // For example, "6f" gives 6 and 15, and 6 << 4 | 15 is 0x6f, the letter o.
    name.push_back(static_cast<char>(hi << 4 | lo));
  }
  out.address = std::string(address);
  out.username = std::move(name);
  return true;
}

}  // namespace

Result<std::vector<Entry>> load(const std::string& path, std::string& why) {
  auto fd = utils::file_read::openRegular(AT_FDCWD, path, {.flags = O_RDONLY | O_NOFOLLOW});
  if (!fd) {
    if (fd.error() == Error::FileNotFound) return std::vector<Entry>{};
    why = std::string("cannot open it: ") + utils::log::errorText(fd.error());
    return fail(fd.error());
  }
  std::string text;
  char buf[16 * 1024];
  bool too_large = false;
  // Kept apart from errno, which the close below may overwrite before the error is reported.
  int read_errno = 0;
  while (true) {
    const ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) read_errno = errno;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Checked after each block, so an oversized file costs at most one buffer of memory beyond the
    // limit.
    if (text.size() > kMaxFile) {
      too_large = true;
      break;
    }
  }
  ::close(*fd);
  if (read_errno != 0) {
    const Error e = utils::errorFromErrno(read_errno, path);
    why = std::string("cannot read it: ") + utils::log::errorText(e);
    return fail(e);
  }
  if (too_large || !text.starts_with(kHeader) || text.size() == kHeader.size() ||
      text[kHeader.size()] != '\n') {
    why = too_large ? "larger than a full file" : "not a file of the owner's addresses";
    return fail(Error::InvalidFormat);
  }
  std::vector<Entry> entries;
  std::string_view rest = std::string_view(text).substr(kHeader.size() + 1);
  for (size_t line = 2; !rest.empty(); ++line) {
    const size_t end = rest.find('\n');
    Entry e;
    // The missing LF is tested first: past this point `end` is a real position, which the step to
    // the next line relies on.
    if (end == std::string_view::npos || !parseLine(rest.substr(0, end), e)) {
      why = "line " + std::to_string(line) + " is not an address and a name in hex digits";
      return fail(Error::InvalidFormat);
    }
    entries.push_back(std::move(e));
    rest.remove_prefix(end + 1);
  }
  if (entries.size() > kMaxEntries) {
    why = "more than " + std::to_string(kMaxEntries) + " addresses";
    return fail(Error::InvalidFormat);
  }
  return entries;
}

Result<void> save(const std::string& path, const std::vector<Entry>& entries) {
  std::string text(kHeader);
  text.push_back('\n');
  // Entries come oldest first, so the surplus is cut from the front: of 300, indexes 44 to 299
  // remain. The cut comes before the filter below, so a skipped entry is not made up for by an
  // older one.
  const size_t first = entries.size() > kMaxEntries ? entries.size() - kMaxEntries : 0;
  for (size_t i = first; i < entries.size(); ++i) {
    if (!writable(entries[i])) continue;
    text.append(entries[i].address).push_back(' ');
    text.append(utils::hash::toHex(std::span(
        reinterpret_cast<const uint8_t*>(entries[i].username.data()), entries[i].username.size())));
    text.push_back('\n');
  }
  return utils::file_write::writeReplacing(AT_FDCWD, path, text, 0600);
}

Result<void> setAside(const std::string& path) {
  const std::string aside = path + std::string(kAsideSuffix);
  if (::rename(path.c_str(), aside.c_str()) != 0) return fail(utils::errorFromErrno(errno, path));
  return {};
}

}  // namespace security::admin_addresses
