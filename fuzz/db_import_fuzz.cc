// libFuzzer target: arbitrary bytes as the data file of an Import and as
// its manifest. The first input byte picks one of four manifests (a BSON
// export, a JSON export, a flat CSV with a field of every type, a CSV
// parent with an embedded child); the rest is written as every file that
// manifest names and imported, each stored document checked as the store
// would. The same bytes are then read as a manifest text, whose import
// (kept inside the scratch folder) runs over the same files. Failures are
// fine; only crashes, undefined behaviour and leaks count.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "db/src/exim/importer.h"
#include "fuzz/fuzz_util.h"
#include "lib/bson/document.h"
#include "lib/utils/manifest.h"

namespace {

namespace mf = utils::manifest;

constexpr std::string_view kManifests[] = {
    "store: s\nformat: bson\n",
    "store: s\nformat: json\n",
    "store: s\nformat: csv\nentities:\n"
    "  - name: rows\n    file: rows.csv\n    role: parent\n    fields:\n"
    "      - {name: s, type: string}\n      - {name: i, type: int}\n"
    "      - {name: d, type: double}\n      - {name: b, type: bool}\n"
    "      - {name: t, type: datetime}\n      - {name: o, type: objectid}\n",
    "store: s\nformat: csv\nentities:\n"
    "  - {name: orders, file: orders.csv, role: parent}\n"
    "  - {name: items, file: items.csv, role: child, parent: orders, parent_field: lines, "
    "join_key: id}\n",
};
constexpr std::string_view kFiles[] = {"export.bson", "export.json", "rows.csv", "orders.csv",
                                       "items.csv"};

void runImport(mf::EximManifest manifest, const std::string& dir) {
  manifest.output_dir = dir;
  exim::Importer importer(
      [](std::string_view, std::span<const std::string_view> docs,
         size_t& stored) -> utils::Result<void> {
        for (std::string_view d : docs) {
          if (auto doc = bson::BsonDocument::init(d)) (void)doc->getFieldNames();
        }
        stored = docs.size();
        return {};
      },
      1 << 16);
  (void)importer.importWithManifest(manifest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string& dir = fuzz_util::freshScratchDir();
  for (std::string_view f : kFiles) fuzz_util::writeFile(dir + "/" + std::string(f), body);
  if (auto m = mf::parseManifestYaml(kManifests[data[0] % std::size(kManifests)])) {
    runImport(std::move(*m), dir);
  }
  if (auto m = mf::parseManifestYaml(body)) {
    (void)m->toImportSpec().buildOrder();
    runImport(std::move(*m), dir);
  }
  return 0;
}
