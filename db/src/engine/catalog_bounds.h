#pragma once
// The bounds on what a request may add to the catalog (stores and secondary
// indexes), and the texts that name them when a creation is refused.
//
// Secondary indexes. Every open index keeps its file open and a buffer pool
// of `index.secondary.pool_size` frames of 64 KiB, reserved as address space
// when it opens and filled as its pages are read. An index is made only
// while the indexes the catalog holds stay below the room indexRoom() gives:
// the process's soft descriptor limit (which the server raises to the hard
// limit at start) less the descriptors kept aside for the server's own work
// (kOwnDescriptors for its log, value-log, marker, configuration, backup
// and replication files and pipes, one per open value log, and one per
// connection the wire server and the HTTP front may hold), and never more
// than kMaxIndexes. The last share of that room is kept for users with the
// admin role. The room is taken afresh at every creation, so a changed
// limit is followed; indexes already made are kept and opened at every
// start whatever the room, and a start under the same limit opens them all.
//
// Thread-safety: stateless functions; any thread.

#include <cstdint>
#include <string>

#include "db/src/common/config.h"

namespace engine::catalog_bounds {

// Descriptors kept for the server's own files, pipes and outgoing
// connections, besides one per open value log and one per connection.
inline constexpr uint64_t kOwnDescriptors = 256;
// The most secondary indexes a server keeps, whatever its descriptor limit:
// with the default pool of 1,024 frames they reserve at most 64 GiB of
// address space.
inline constexpr uint64_t kMaxIndexes = 1024;
// The admins' share of the room: one part in kAdminShareDivisor, at least
// one index.
inline constexpr uint64_t kAdminShareDivisor = 16;

struct IndexRoom {
  // The descriptor limit the room was taken from (UINT64_MAX: none).
  uint64_t descriptor_limit = 0;
  // Descriptors kept aside for the server's own work.
  uint64_t reserved = 0;
  // Indexes anyone may hold together; users without the admin role stop
  // at `users`.
  uint64_t all = 0;
  uint64_t users = 0;
};

// The process's soft limit on open descriptors; UINT64_MAX when there is
// none or it cannot be read.
uint64_t descriptorLimit();

// The descriptors the connections of `config` may hold at once under a soft
// limit of `limit`: the wire server's logged-in sessions and connections
// waiting for their login, and, with the module front enabled, its HTTP
// connections (which the front itself keeps below three quarters of the
// limit).
uint64_t connectionDescriptors(const ::common::config::Config& config, uint64_t limit);

// The room for indexes under a soft limit of `limit` with `reserved`
// descriptors kept aside.
IndexRoom indexRoom(uint64_t limit, uint64_t reserved);

// The refusal of a new index when the room is full: the limit, the room and
// the users' share.
std::string indexLimitText(const IndexRoom& room);
// The refusal of a new store when no store id is left for the caller.
std::string storeLimitText();
// The refusals of a store name or description longer than its bound.
std::string storeNameText();
std::string descriptionText();

}  // namespace engine::catalog_bounds
