// Secondary-index upkeep called by the flush and by recovery. No secondary
// index can be opened yet (creating and loading them comes with the
// secondary-index module, which replaces these two functions), so there is
// nothing to maintain.

#include "db/src/storage/db.h"

namespace storage::db {

utils::Result<void> Db::updateSecondaryIndexes(Key, std::string_view, uint64_t) { return {}; }

utils::Result<void> Db::removeFromSecondaryIndexes(Key, std::string_view) { return {}; }

}  // namespace storage::db
