#pragma once
// The owner's addresses kept across restarts: the known addresses (see
// security.h) of users with the admin role, which the server keeps room
// for. Without them a restarted server would take the owner for a
// stranger while a crowd holds every other place.
//
// The file is the server's own, beside its data: a first line naming the
// format, then one line per address, oldest first, "ADDRESS HEXNAME" (the
// user name in hex digits, so no name can break a line). It holds at most
// kMaxEntries lines; a line that cannot be read is skipped, and a file
// larger than a full one is not read at all. It is replaced whole, with
// mode 0600, never written through a link.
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

struct Entry {
  std::string address;
  std::string username;
};

// The entries of the file at `path`, oldest first; none when it does not
// exist. Fails only when it exists and cannot be read (after a warning).
[[nodiscard]] utils::Result<std::vector<Entry>> load(const std::string& path);

// Replaces the file at `path` with `entries` (oldest first; at most the
// last kMaxEntries are written).
[[nodiscard]] utils::Result<void> save(const std::string& path, const std::vector<Entry>& entries);

}  // namespace security::admin_addresses
