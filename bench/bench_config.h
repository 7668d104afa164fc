#pragma once
// The database server's default settings, as the shipped "config.yaml" has
// them, with every data directory under `base`: what a benchmark driving
// the engine or the store in process should measure against.

#include <string>

#include "db/src/common/config.h"

namespace bench {

inline ::common::config::Config serverDefaults(const std::string& base) {
  ::common::config::Config c;
  c.base_dir = base;
  c.backup_dir = base + "/backups";
  c.paths.vlog = base + "/logs";
  c.paths.wal = base + "/wals";
  c.paths.index = base + "/indexes";
  c.buffers.memtable = 16 << 20;
  c.buffers.vlog = 1 << 20;
  c.buffers.wal = 1 << 20;
  c.durability.flush_interval_in_ms = 1000;
  c.file_sizes.vlog = 256 << 20;
  c.file_sizes.wal = 64 << 20;
  c.index.primary.pool_size = 4096;
  c.index.secondary.pool_size = 1024;
  return c;
}

}  // namespace bench
