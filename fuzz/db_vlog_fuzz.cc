// libFuzzer target: arbitrary bytes as a value-log file. The start-up scan
// that rebuilds an index from the logs walks it (cutting a torn tail), the
// log is opened, every entry the scan found is read back, an entry is
// appended and the log flushed, as the store does after a restart. The
// first input byte chooses whether the entries' checksums are recomputed
// first, so that mutations reach past the checksum test; the rest is the
// file. Failures are fine; only crashes, undefined behaviour and leaks
// count.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/src/common/common.h"
#include "db/src/common/constants.h"
#include "db/src/common/metrics.h"
#include "db/src/storage/index_rebuild.h"
#include "db/src/storage/vlog.h"
#include "fuzz/fuzz_util.h"
#include "lib/utils/coding.h"

namespace {

namespace k = common::constants;
using common::common::VlogEntry;
using utils::coding::encodeFixed;

// Rewrites the checksum of every entry whose length frames it inside the
// file, following the lengths as the scan does.
void fixChecksums(std::vector<uint8_t>& file) {
  size_t off = k::kVlogHeaderSize;
  while (off < file.size()) {
    auto size = storage::vlog::entrySize(std::span(file).subspan(off), file.size() - off);
    if (!size) return;
    const size_t covered = *size - 8;
    encodeFixed<uint64_t>(file.data() + off + covered,
                          storage::vlog::entryChecksum(std::span(file.data() + off, covered)));
    off += *size;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<uint8_t> file(data + 1, data + size);
  if (data[0] & 1) fixChecksums(file);
  if (file.size() > k::kVlogHeaderSize) {
    (void)storage::vlog::readEntry(std::span(file).subspan(k::kVlogHeaderSize));
  }

  const std::string path = fuzz_util::freshScratchDir() + "/0" + std::string(k::kVlogExtension);
  fuzz_util::writeFile(path, std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));
  storage::index_rebuild::LatestEntries latest;
  std::vector<uint64_t> offsets;
  // The scan's rules differ with and without a durable end: the first
  // byte's upper bits pick one somewhere in the file, or none.
  std::optional<uint64_t> durable_end;
  if (data[0] & 2) durable_end = file.size() * (data[0] >> 2) / 63;
  (void)storage::index_rebuild::scanValueLogFile(
      path, durable_end, [&](const storage::index_rebuild::ScannedEntry& e) {
        latest.add(e);
        offsets.push_back(e.offset);
      });
  (void)latest.liveSorted();

  common::metrics::EngineMetrics metrics;
  auto log = storage::vlog::ValueLog::init(storage::vlog::VLogConfig{path, 1 << 16, 1 << 20, 0},
                                           metrics);
  if (!log) return 0;
  (void)(*log)->header().deadRatio();
  for (uint64_t off : offsets) (void)(*log)->get(off);
  // Offsets the index does not vouch for: the first entry, and one past the end.
  (void)(*log)->get(k::kVlogHeaderSize);
  (void)(*log)->get((*log)->offset());
  VlogEntry next;
  next.key = 1;
  next.value = "{}";
  if (auto at = (*log)->post(next)) (void)(*log)->get(*at);
  (void)(*log)->flush();
  (void)(*log)->deinit();
  return 0;
}
