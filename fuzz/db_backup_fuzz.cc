// libFuzzer target: arbitrary bytes as a backup file, restored into a
// scratch directory (the restore checks the whole file before it writes
// anything). The first input byte chooses whether the header's total size
// and the sections' checksums are made to fit first, so that mutations
// reach past those tests into the section framing and the name checks; the
// rest is the file. Failures are fine; only crashes, undefined behaviour
// and leaks count.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/src/storage/backup.h"
#include "fuzz/fuzz_util.h"
#include "lib/utils/coding.h"
#include "lib/utils/hash.h"

namespace {

namespace bk = storage::backup;
using utils::coding::decodeFixed;
using utils::coding::encodeFixed;

// Offsets of the fields the fix-up rewrites (see the layout in backup.h).
constexpr size_t kTotalSizeAt = 17;
constexpr size_t kNameLenAt = 1;
constexpr size_t kOriginalSizeAt = 5;
constexpr size_t kCompressedSizeAt = 13;
constexpr size_t kChecksumAt = 21;
constexpr size_t kCompressedFlagAt = 25;

void fixUp(std::vector<uint8_t>& file) {
  if (file.size() < bk::kFileHeaderSize) return;
  encodeFixed<uint64_t>(file.data() + kTotalSizeAt, file.size());
  size_t pos = bk::kFileHeaderSize;
  while (file.size() - pos >= bk::kSectionHeaderSize) {
    uint8_t* h = file.data() + pos;
    const uint64_t name_len = decodeFixed<uint32_t>(h + kNameLenAt);
    const uint64_t data_len = decodeFixed<uint64_t>(
        h + (h[kCompressedFlagAt] != 0 ? kCompressedSizeAt : kOriginalSizeAt));
    const uint64_t left = file.size() - pos - bk::kSectionHeaderSize;
    if (name_len > left || data_len > left - name_len) return;
    const uint8_t* body = h + bk::kSectionHeaderSize + name_len;
    encodeFixed<uint32_t>(h + kChecksumAt, utils::hash::crc32(std::span(body, data_len)));
    pos += bk::kSectionHeaderSize + name_len + data_len;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fs = std::filesystem;
  if (size == 0) return 0;
  std::vector<uint8_t> file(data + 1, data + size);
  if (data[0] & 1) fixUp(file);

  const std::string& scratch = fuzz_util::freshScratchDir();
  const std::string backups = scratch + "/backups";
  const std::string target = scratch + "/target";
  fs::create_directories(backups);
  const std::string path = backups + "/backup_1.orvane";
  fuzz_util::writeFile(path, std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));
  auto manager = bk::BackupManager::init(backups, [] { return int64_t{1}; });
  if (!manager) return 0;
  (void)manager->restoreFromBackup(path, target);
  return 0;
}
