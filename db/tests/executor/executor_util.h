#pragma once
// Shared pieces of the query executor tests: an engine over a temporary
// directory with a store of small documents, and a plain model of what a
// query over them must answer.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/src/common/config.h"
#include "db/src/engine/engine.h"
#include "db/tests/wal/temp_dir.h"
#include "lib/proto/operation.h"

namespace executor_test {

using Key = ::common::common::Key;
using engine::engine::DocEntry;
using engine::engine::Engine;

inline constexpr std::string_view kStore = "people";

// {"age": age (int64), "city": city, "name": name}; a field whose argument
// is absent is left out.
std::string person(std::optional<int64_t> age, std::optional<std::string> city = std::nullopt,
                   std::optional<std::string> name = std::nullopt);

// The int64 field `field` of a BSON document, or nothing.
std::optional<int64_t> intField(std::string_view doc, std::string_view field);
// The string field `field` of a BSON document, or nothing.
std::optional<std::string> stringField(std::string_view doc, std::string_view field);
// The top-level field names of a BSON document, in order.
std::vector<std::string> fieldNames(std::string_view doc);

// The int64 value `name` of the only group of an aggregation result; -1
// when there is not exactly one group.
int64_t groupCount(const std::string& result, const char* name);

std::vector<Key> keysOf(const std::vector<DocEntry>& entries);

// An engine in its own temporary directory. Buffers are small enough that
// a few hundred documents fill the memtable.
class Fixture {
 public:
  // `memtable_bytes`: the memtable's size, past which writes flush;
  // `sync_interval_ms`: durability.flush_interval_in_ms (0: each write
  // synced before its answer).
  explicit Fixture(uint64_t memtable_bytes = 64 * 1024, int64_t sync_interval_ms = 0);
  ~Fixture();

  Engine& engine() { return *engine_; }

  // Stores a document in kStore (created when missing); its key.
  Key insert(std::string_view document);
  void update(Key key, std::string_view document);
  void remove(Key key);
  void flush();
  // Closes the engine and opens it again on the same files.
  void reopen();
  // Creates the index kStore + "." + name on `field`.
  void createIndex(std::string_view name, std::string_view field,
                   proto::operation::FieldType type = proto::operation::FieldType::I64);

  utils::Result<std::vector<DocEntry>> query(std::string_view text);
  utils::Result<uint64_t> count(std::string_view text);

 private:
  orv_test::TempDir dir_;
  ::common::config::Config config_;
  std::unique_ptr<Engine> engine_;
};

}  // namespace executor_test
