#pragma once
// Replica apply: a query node repeats one change of its command node, as it
// arrived in a ShipWal packet, on its own storage.
//
// Document changes keep the command node's LSN and time stamp: nothing is
// drawn from this node's log sequence, which follows the LSNs logged, so
// its log files and checkpoints count in the command node's numbering. Stores keep their command-node id,
// so document keys (which carry the store id) mean the same store on both
// nodes. A document whose key names a value log this node has not opened
// (its command node rotated further) opens or creates that log first.
// Nothing applied here is handed to replication again.
//
// Changes of one file may arrive more than once (a delivery cut off is sent
// again whole, also after this node restarted before it answered), always
// in order, so applying a file again ends in the same state: a change
// numbered at or below the highest document change applied
// (Db::replicatedLsn, which after a restart starts from the documents the
// node holds) is passed over, stores created and dropped inside the file
// included; a document of a store the catalog does not hold (dropped here
// since: the command node sends its stores at each login) is passed over
// with a warning; a store creation, or a document change, whose id stands
// for a store of another name here fails with ReplicaRejected (see
// misplacedStore); a store creation whose name another id holds is passed
// over (logged: that store's drop is on its way); one already in place is
// passed over; any other schema change is applied again, which
// ends where it ended before. A schema change is logged under this node's
// next LSN, raised first to just below the command node's.
//
// Thread-safety: takes the engine's locks it needs, in the engine's order;
// call it holding none of them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/src/engine/engine.h"
#include "lib/utils/error.h"

namespace replication::replica_apply {

// Applies one change of kind `kind` (insert, update, delete, create_store,
// create_index, drop_store, drop_index, flush_marker; users are the admin
// handler's), or with log_sync makes every change applied before it durable
// by syncing the write-ahead log (no memtable flush, no checkpoint; fails
// with the log's write or sync error). `kind` is the packet's byte as it
// came, so it may be a value the enum does not name.
// Document changes return the log's or the store's error (after a failed
// store update the log record stays appended); a document larger than this
// node's value log can store (Db::maxValueSize, from `buffers.vlog`) fails
// with DocumentSizeExceedsAllowedLength, and one that is not well-formed
// BSON with the error of its fault (bson::document::checkWellFormed; a name
// held twice is no fault here: the command node judged it), before
// anything is logged. Schema changes and the
// flush marker log their failures and succeed, except an index record that
// does not decode (the decoder's error). drop_user, user_key and user_role
// do nothing here; any other kind, create_user included, fails with
// UnknownOpKind.
[[nodiscard]] utils::Result<void> applyLogRecord(engine::engine::Engine& engine, std::string_view ns,
                                                 uint64_t lsn, engine::engine::Key key, int64_t timestamp,
                                                 engine::engine::ShipKind kind, std::string_view data);

// Why a store creation or document change of store `ns` from the command
// node, whose store id is `store_id`, cannot be placed here: the id is held
// by a store of another name, one made on this node itself. applyLogRecord
// refuses such a change with ReplicaRejected. Nothing when it can be placed.
[[nodiscard]] std::optional<std::string> misplacedStore(engine::engine::Engine& engine,
                                                        std::string_view ns, uint16_t store_id);

// Pairing with a command node whose data ends at LSN `sender_lsn` (its
// data was restored to that point): fails with ReplicaRejected when this
// node holds changes numbered above it: a document, or a store, index or
// user change applied from the command node (repl_wal::kAppliedFileName).
// Those are changes the command node no longer has, and its next ones
// would come under the same numbers, which this node's store would not
// keep in their place. Users and sequence steps made on this node itself
// do not count. `held` (when not null) is set to the highest such LSN.
[[nodiscard]] utils::Result<void> checkPosition(engine::engine::Engine& engine, uint64_t sender_lsn,
                                                uint64_t* held = nullptr);

// Pairing with a command node that has sent this node documents numbered
// up to `sent_lsn` at most: fails with ReplicaRejected when this node holds
// a document change numbered above it, one written here (as a standalone,
// or by this node's own clients) that the command node never sent. The
// command node's changes would come under numbers below it, which neither
// this node's replay after a crash nor its store keeps in their place, and
// the two nodes' stores would differ for good. `held` (when not null) is
// set to the highest LSN of a document change this node holds.
[[nodiscard]] utils::Result<void> checkDocuments(engine::engine::Engine& engine, uint64_t sent_lsn,
                                                 uint64_t* held = nullptr);

// This node's data as restored from a backup, until a command node has
// taken it up (the restore marker beside its replication log).
struct RestoredData {
  uint64_t lsn = 0;  // where the restored data ends
  // A command node goes on from an earlier point, still sending changes
  // the restored data holds.
  bool taken_up = false;
};
// Nothing when the data was not restored or was taken up since. Fails with
// the marker's read error.
[[nodiscard]] utils::Result<std::optional<RestoredData>> restoredData(engine::engine::Engine& engine);
// A command node that delivered changes up to an earlier point than the
// restored data's end goes on from there: recorded (durably), so that the
// changes it sends up to that end are passed over, after a restart too.
[[nodiscard]] utils::Result<void> markTakenUp(engine::engine::Engine& engine, uint64_t lsn);
// A command node takes the restored data up: the marker goes (durably).
[[nodiscard]] utils::Result<void> clearRestoredPosition(engine::engine::Engine& engine);
// Whether a change numbered `lsn` is one the restored data already holds,
// sent again by a command node that took it up from an earlier point: it
// is passed over, as applying it again would store a document twice.
// Fails with the marker's read error.
[[nodiscard]] utils::Result<bool> heldByRestore(engine::engine::Engine& engine, uint64_t lsn);

// How a node restored from a backup of its command node answers the
// command node's pairing check, given what the command node has delivered
// to it and the newest change it holds. The command node's log holds every
// change after what it delivered and nothing before, and the backup holds
// every change up to its end.
enum class RestoredPairing {
  take_up,  // the command node has delivered up to the end (or beyond, once
            // taken up): the marker goes and the pair goes on as usual
  go_on,    // delivered less: what follows is sent, and the changes up to
            // the restored end are passed over
  behind,   // delivered more, before this node took it up: the changes in
            // between left the command node's log, and would be missed
  beyond,   // the restored data ends past the command node's newest change:
            // not a backup of that node's history
};
RestoredPairing pairRestored(const RestoredData& restored, uint64_t delivered, uint64_t newest);

}  // namespace replication::replica_apply
