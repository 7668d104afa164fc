#pragma once
// The owner's addresses kept across restarts: the known addresses (see
// security.h) of users with the admin role, which the server keeps room
// for. Without them a restarted server would take the owner for a
// stranger while a crowd holds every other place.
//
// The file is the server's own, beside its data: a first line naming the
// format, then one line per address, oldest first, "ADDRESS HEXNAME" (the
// user name in hex digits, so no name can break a line). It holds at most
// kMaxEntries lines, each of an IPv4 address and a name of at most
// kMaxNameLength bytes: the writer leaves out any other entry, so the
// reader takes a file only whole. It is replaced whole, with mode 0600,
// never written through a link.
//
// Thread-safety: no shared state.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "lib/utils/error.h"

namespace security::admin_addresses {

// The file's name in the data folder.
inline constexpr std::string_view kFileName = "_admin_addresses";
// Addresses kept at most: the most recent ones.
inline constexpr size_t kMaxEntries = 256;
// Longest user name an entry holds (the longest a user can have).
inline constexpr size_t kMaxNameLength = 256;
// Suffix of the name a file that cannot be read is set aside under.
inline constexpr std::string_view kAsideSuffix = ".unreadable";

struct Entry {
  std::string address;
  std::string username;
};

// The entries of the file at `path`, oldest first; none when it does not
// exist. Fails when it exists and cannot be read whole: InvalidFormat for
// content the writer never makes (no header, a line that is no entry, a
// last line without LF, more than a full file), or the read's error; `why`
// then says which.
[[nodiscard]] utils::Result<std::vector<Entry>> load(const std::string& path, std::string& why);

// Replaces the file at `path` with `entries` (oldest first; at most the
// last kMaxEntries are written, and none the reader would refuse).
[[nodiscard]] utils::Result<void> save(const std::string& path, const std::vector<Entry>& entries);

// Renames the file at `path` to `path` + kAsideSuffix (replacing an older
// one there), so that a file load() refused is kept for a person to look
// at rather than written over. (Should a power cut undo the rename, the
// next start sets it aside again.)
[[nodiscard]] utils::Result<void> setAside(const std::string& path);

}  // namespace security::admin_addresses
