// Queries on every access path while another thread writes, rewrites and
// deletes documents and the memtable flushes under them: a fixed set of
// documents must be answered exactly, every time.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "db/tests/executor/executor_util.h"
#include "lib/bson/document.h"
#include "lib/utils/log.h"

namespace executor_test {
namespace {

using FT = proto::operation::FieldType;

// Ages of the stable documents run from 0 to kStable - 1, each used once, so the document at
// position k of an ascending sort has age k.
constexpr int kStable = 100;

// {"age": age, "city": city, "tag": tag}
std::string tagged(int64_t age, const std::string& city, const std::string& tag) {
  bson::BsonDocument d;
  (void)d.putInt64("age", age);
  (void)d.putString("city", city);
  (void)d.putString("tag", tag);
  return d.release();
}

// One writer thread and one reader per probe share a single engine. Readers compare each answer
// with fixed numbers and add mismatches to `failures`, which the main thread checks after all
// threads have ended.
TEST(QueryConcurrency, StableDocumentsAnsweredExactlyDuringWritesAndFlushes) {
  Fixture f;
  std::vector<Key> stable;
  for (int i = 0; i < kStable; ++i) stable.push_back(f.insert(tagged(i, "s", "s")));
  // Ages 0 to 99 here overlap the stable ones, so only city or tag tells the two groups apart, and
  // an answer that ignored that condition would have the wrong size.
  for (int i = 0; i < 200; ++i) f.insert(tagged(i, "x", "x"));
  // Both indexes are built over documents already stored. "tag" gets none, so a condition on it
  // alone has no index to use.
  f.createIndex("by_age", "age");
  f.createIndex("by_city", "city", FT::String);

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::vector<Key> mine;
    for (int round = 0; !stop.load(); ++round) {
      mine.push_back(f.insert(tagged(round % 100, "x", "x")));
      // The same content again: a newer version of a stable document in
      // the memtable, which flushes later move into the indexes.
      const int s = round % kStable;
      // Key and age stay paired: round 205 rewrites stable[5] with age 5. Whichever version a
      // reader meets, its content is the same, so the expected answers never move.
      f.update(stable[s], tagged(s, "s", "s"));
      // Only the writer's own documents are removed, oldest first. Three rounds add three and
      // remove one, so the set keeps growing.
      if (round % 3 == 0 && !mine.empty()) {
        f.remove(mine.front());
        mine.erase(mine.begin());
      }
      // Round 0 flushes as well, then rounds 200, 400 and so on.
      if (round % 200 == 0) f.flush();
    }
  });

  enum class Kind { query, count, aggregate };
  struct Probe {
    const char* text;
    Kind kind;
  };
  // Index path (city), ordered scan (age), full scan (tag), and counts.
  const Probe probes[] = {
      {R"({"filter":{"city":"s"}})", Kind::query},
      {R"({"filter":{"city":"s"},"sort":{"age":1}})", Kind::query},
      {R"({"filter":{"tag":"s"}})", Kind::query},
      {R"({"filter":{"age":{"$lt":1000},"tag":"s"},"sort":{"age":-1}})", Kind::query},
      {R"({"filter":{"city":"s"}})", Kind::count},
      {R"({"filter":{"tag":{"$regex":"^s$"}}})", Kind::count},
      {R"({"filter":{"tag":{"$regex":"^s$"}},"aggregate":{"n":{"$count":1}}})", Kind::aggregate},
      {R"({"filter":{"city":"s"},"aggregate":{"n":{"$count":1}}})", Kind::aggregate},
  };
  std::vector<std::thread> readers;
  // Shared by all readers: after the first mismatch each of them stops at its next loop check.
  std::atomic<int> failures{0};
  for (const Probe& p : probes) {
    readers.emplace_back([&, p] {
      for (int i = 0; i < 200 && failures.load() == 0; ++i) {
        if (p.kind == Kind::count) {
          auto n = f.engine().countDocs(kStore, p.text);
          // An error counts as a failure too, and testing it first keeps `*n` from being read
          // without a value.
          if (!n || *n != kStable) ++failures;
          continue;
        }
        if (p.kind == Kind::aggregate) {
          auto r = f.engine().aggregateDocs(kStore, p.text);
          // groupCount gives -1 for a result of another shape, which can't equal kStable.
          if (!r || groupCount(*r, "n") != kStable) ++failures;
          continue;
        }
        auto docs = f.engine().queryDocs(kStore, p.text);
        // The size must be settled before the order check below, which indexes up to kStable - 1.
        if (!docs || docs->size() != kStable) {
          ++failures;
          continue;
        }
        if (std::string_view(p.text).find("sort") != std::string_view::npos) {
          // Among the sorted probes only the descending one contains "-1". It expects 99 at k = 0
          // and 0 at k = 99.
          const bool asc = std::string_view(p.text).find("-1") == std::string_view::npos;
          for (int k = 0; k < kStable; ++k) {
            // A missing age comes back as an empty optional, which is unequal to every number and
            // so is counted.
            if (intField((*docs)[k].value, "age") != (asc ? k : kStable - 1 - k)) ++failures;
          }
        }
      }
    });
  }
  // Readers are joined before `stop` is set, so the writer keeps changing the store for as long as
  // they query.
  for (auto& r : readers) r.join();
  stop = true;
  writer.join();
  EXPECT_EQ(failures.load(), 0);
}

// An index dropped and made again while queries use it: each answer is the
// one the index gives, or NoIndexOnField where the query needs it and it is
// gone, never another error.
TEST(QueryConcurrency, DroppedIndexAnswersOrRefusesCleanly) {
  Fixture f;
  for (int i = 0; i < kStable; ++i) f.insert(tagged(i, "s", "s"));
  f.flush();
  f.createIndex("by_age", "age");
  const std::string index = std::string(kStore) + ".by_age";

  std::atomic<bool> stop{false};
  std::thread dropper([&] {
    while (!stop.load()) {
      // Between this drop and the create below, readers find no index. Each pass ends with the
      // index made again.
      auto dropped = f.engine().dropIndexWithLocks(index);
      EXPECT_TRUE(dropped) << utils::log::errorText(dropped.error());
      auto made = f.engine().createIndex(index, "age", FT::I64);
      EXPECT_TRUE(made) << utils::log::errorText(made.error());
    }
  });
  std::atomic<int> answered{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      for (int i = 0; i < 300 && failures.load() == 0; ++i) {
        // Accepts NoIndexOnField without counting it as answered; any other error is reported and
        // ends the readers' loops.
        auto fine = [&](utils::Error e) {
          if (e != utils::Error::NoIndexOnField) {
            ADD_FAILURE() << utils::log::errorText(e);
            ++failures;
          }
        };
        if (r == 0) {
          // Ages start at 0, so an ascending page of ten must begin with age 0.
          auto docs = f.engine().queryDocs(kStore, R"({"sort":{"age":1},"limit":10})");
          if (!docs) {
            fine(docs.error());
          } else if (docs->size() != 10 || intField(docs->front().value, "age") != 0) {
            ++failures;
          } else {
            ++answered;
          }
        } else if (r == 1) {
          // Ages 0 to 49 match, which makes exactly 50.
          auto n = f.engine().countDocs(kStore, R"({"filter":{"age":{"$lt":50}}})");
          if (!n) {
            fine(n.error());
          } else if (*n != 50) {
            ++failures;
          } else {
            ++answered;
          }
        } else {
          // Ten documents match, ages 90 to 99, and the limit cuts them to three. Which three is
          // left open.
          auto docs = f.engine().queryDocs(kStore, R"({"filter":{"age":{"$gte":90}},"limit":3})");
          if (!docs) {
            fine(docs.error());
          } else if (docs->size() != 3) {
            ++failures;
          } else {
            ++answered;
          }
        }
      }
    });
  }
  for (auto& t : readers) t.join();
  stop = true;
  dropper.join();
  EXPECT_EQ(failures.load(), 0);
  // Without this the test would also pass if every query had been refused.
  EXPECT_GT(answered.load(), 0);
}

}  // namespace
}  // namespace executor_test
