/*
 * Turns the process's descriptor limit into the number of secondary indexes there is room for, and
 * words the refusals for full or oversized catalog entries. The limit and the descriptors set
 * aside go into indexRoom(), and indexLimitText() prints the IndexRoom that came out, so a refusal
 * quotes the same numbers the room was worked out from. The functions keep no state.
 */
#include "db/src/engine/catalog_bounds.h"

#include <sys/resource.h>

#include <algorithm>

#include "db/src/storage/catalog.h"

namespace engine::catalog_bounds {

namespace catalog = ::storage::catalog;

uint64_t descriptorLimit() {
  rlimit lim{};
  // UINT64_MAX needs no special case in indexRoom(): less the reserve it is still cut to
  // kMaxIndexes.
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return static_cast<uint64_t>(lim.rlim_cur);
}

uint64_t connectionDescriptors(const ::common::config::Config& config, uint64_t limit) {
  uint64_t n = uint64_t{config.max_sessions} + config.session.max_unauthenticated;
  if (config.wasm.enabled) {
    // Dividing before multiplying keeps a limit of UINT64_MAX from overflowing; it rounds down, so
    // 1,023 gives 765.
    n += std::min<uint64_t>(config.wasm.http.max_connections, limit / 4 * 3);
  }
  return n;
}

IndexRoom indexRoom(uint64_t limit, uint64_t reserved) {
  IndexRoom room;
  room.descriptor_limit = limit;
  room.reserved = reserved;
  // The comparison comes first because an unsigned subtraction would wrap when more is reserved
  // than the limit allows. A limit of 1,024 with 400 reserved gives 624 in all, 39 for admins and
  // 585 for users; room for a single index leaves users none.
  room.all = std::min(limit > reserved ? limit - reserved : 0, kMaxIndexes);
  const uint64_t admins = room.all == 0 ? 0 : std::max<uint64_t>(1, room.all / kAdminShareDivisor);
  room.users = room.all - admins;
  return room;
}

std::string indexLimitText(const IndexRoom& room) {
  std::string limit = room.descriptor_limit == UINT64_MAX
                          ? std::string("no descriptor limit")
                          : "a descriptor limit of " + std::to_string(room.descriptor_limit);
  return "too many secondary indexes: this server holds at most " + std::to_string(room.all) +
         " (" + std::to_string(room.users) +
         " for users without the admin role), as each keeps its file open: " + limit +
         " less " + std::to_string(room.reserved) +
         " kept for the server's own files and connections, and never more than " +
         std::to_string(kMaxIndexes) + "; drop an index to make room";
}

std::string storeLimitText() {
  return "no store id left: a server hands out store ids " +
         std::to_string(catalog::kUserStoreStartId) + " to " +
         std::to_string(catalog::kLastStoreId) + " rising, once each, the last " +
         std::to_string(catalog::kAdminStoreIds) +
         " to users with the admin role only; dropping a store does not give its id back";
}

std::string storeNameText() {
  return "store name longer than " + std::to_string(catalog::kMaxStoreNameLength) + " bytes";
}

std::string descriptionText() {
  return "store description longer than " + std::to_string(catalog::kMaxDescriptionLength) +
         " bytes";
}

}  // namespace engine::catalog_bounds
