// libFuzzer target: arbitrary bytes as a write-ahead-log file. The log is
// opened over it (which checks the newest file and cuts a damaged tail),
// the file is replayed, and a record is appended and the log closed, as a
// restart does, then a checkpoint is taken. The first input byte holds two
// choices: whether the records' checksums are recomputed first, so that
// mutations reach past the checksum test into the record decoding, and
// whether the rest is one file or is split in two (an older and a newer
// file). The same bytes are also read as a checkpoint's text. Failures are fine; only crashes, undefined
// behaviour and leaks count.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/src/common/common.h"
#include "db/src/common/constants.h"
#include "db/src/durability/checkpoint.h"
#include "db/src/durability/wal_files.h"
#include "db/src/durability/write_ahead_log.h"
#include "fuzz/fuzz_util.h"
#include "lib/utils/coding.h"

namespace {

namespace k = common::constants;
using common::common::LogRecord;
using common::common::OpKind;
using utils::coding::decodeFixed;
using utils::coding::encodeFixed;

// Rewrites the checksum of every record whose length fields frame it
// inside the file, following the lengths as the reader does.
void fixChecksums(std::vector<uint8_t>& file) {
  size_t off = k::kWalHeaderSize;
  while (off + 32 <= file.size()) {
    uint8_t* p = file.data() + off;
    const uint64_t n = decodeFixed<uint32_t>(p + 28);
    if (n + k::kWalRecordOverhead > file.size() - off) return;
    LogRecord r;
    r.lsn = decodeFixed<uint64_t>(p + 4);
    r.key = decodeFixed<common::common::Key>(p + 12);
    r.value = std::string_view(reinterpret_cast<const char*>(p + 32), n);
    r.timestamp = decodeFixed<int64_t>(p + 32 + n);
    r.kind = static_cast<OpKind>(p[40 + n]);
    encodeFixed<uint64_t>(p + 41 + n, r.hash());
    off += n + k::kWalRecordOverhead;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<uint8_t> file(data + 1, data + size);
  if (data[0] & 1) fixChecksums(file);
  (void)durability::checkpoint::CheckpointRecord::parse(
      std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));

  const std::string& dir = fuzz_util::freshScratchDir();
  const std::string_view bytes(reinterpret_cast<const char*>(file.data()), file.size());
  const bool split = (data[0] & 2) != 0;
  const size_t cut = split ? bytes.size() / 2 : bytes.size();
  fuzz_util::writeFile(dir + "/" + durability::wal_files::fileName(1), bytes.substr(0, cut));
  if (split) fuzz_util::writeFile(dir + "/" + durability::wal_files::fileName(2), bytes.substr(cut));
  durability::write_ahead_log::WalConfig config;
  config.dir_path = dir;
  config.max_file_size = 1 << 20;
  config.max_buffer_size = 1 << 16;
  config.now_ms = [] { return int64_t{0}; };
  auto wal = durability::write_ahead_log::WriteAheadLog::init(config, nullptr);
  if (!wal) return 0;
  for (uint64_t seq = 1; seq <= (split ? 2 : 1); ++seq) {
    if (auto replayed = (*wal)->replayFile(seq)) {
      for (const LogRecord& r : replayed->records) (void)r.hash();
    }
  }
  LogRecord next;
  next.lsn = (*wal)->incrementLSN();
  next.value = "{}";
  (void)(*wal)->append(next);
  (void)(*wal)->checkpoint();
  (void)(*wal)->deinit();
  return 0;
}
