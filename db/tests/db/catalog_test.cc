/*
 * Runs the catalog against a real store in a temporary directory and checks that its views of each
 * record agree: the in-memory maps behind the getters and listings, the system index that maps a
 * 128-bit key to an offset, and the value log that holds the encoded record. The current log
 * sequence number serves as the witness for writes, so a refused call is shown to be harmless when
 * it stays the same. Several tests change one view behind the catalog's back, or feed records
 * straight into the maps, to reach states the create and drop calls would not leave. Others reopen
 * the store to show that the maps are rebuilt from storage.
 */
#include "db/src/storage/catalog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "db/tests/db/db_test_util.h"
#include "lib/bson/decoder.h"
#include "lib/bson/document.h"
#include "lib/bson/encoder.h"

namespace storage::catalog {
namespace {

namespace fs = std::filesystem;
using db::testing::StoreHarness;
using db::testing::TempDir;
using utils::Error;

// The element documents of a listing, checking its one-array shape.
std::vector<bson::BsonDocument> elementsOf(const std::string& listing, std::string_view array) {
  std::vector<bson::BsonDocument> out;
  auto doc = bson::BsonDocument::init(listing);
  EXPECT_TRUE(doc);
  EXPECT_EQ(doc->getFieldNames().value(), std::vector<std::string_view>{array});
  auto field = doc->getField(array);
  EXPECT_TRUE(field && *field);
  const auto* arr = (*field)->getIf<bson::BsonArray>();
  EXPECT_NE(arr, nullptr);
  // Array elements are read as name and value pairs, and the names must be the positions written
  // in decimal: "0", "1" and so on.
  bson::ElementReader reader(arr->data());
  for (size_t i = 0;; ++i) {
    auto e = reader.next();
    EXPECT_TRUE(e);
    // The reader ends in two ways: a failed result, already reported by the expectation above, or
    // a good result that holds nothing, which is the normal end. Both must stop the loop.
    if (!e || !*e) break;
    EXPECT_EQ((*e)->name, std::to_string(i));
    out.push_back(*(*e)->value.getIf<bson::BsonDocument>());
  }
  return out;
}

// Keeps the names in stored order, so comparing the result with a list checks the order of the
// fields as well as their presence.
std::vector<std::string_view> namesOf(const bson::BsonDocument& d) {
  return d.getFieldNames().value();
}

// Gives each test a freshly opened store. Members are destroyed in reverse order, so the harness
// goes before the directory it works in; keep dir_ declared first.
class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_unique<StoreHarness>(db::testing::smallConfig(dir_.path()));
    ASSERT_TRUE(store_->open());
  }
  // Looks the catalog up on each call, so tests can go on using it after reopen(). Record pointers
  // taken before a reopen should be fetched again.
  Catalog& cat() { return store_->db().catalog(); }
  uint64_t lsn() { return store_->db().wal().currentLSN(); }

  TempDir dir_;
  std::unique_ptr<StoreHarness> store_;
};

TEST(CatalogKeyTest, LayoutOfTheEmptyName) {
  // A literal cannot hold 128 bits, so the key is joined from two halves. Bits 104 to 111 carry
  // the document type: 2 for a store here, 5 for a user in the check below.
  const u128 want = u128{0x000102004EDC999Bull} << 64 | 0xCBF29CE484222325ull;
  EXPECT_EQ(catalogKey(DocType::Store, ""), want);
  EXPECT_EQ(catalogKey(DocType::User, "") >> 104 & 0xFF, 5u);
}

TEST_F(CatalogTest, CreatingAKnownNameWritesNothing) {
  auto a = cat().createStore("a", "first");
  ASSERT_TRUE(a);
  const uint64_t before = lsn();
  const uint32_t next = cat().nextStoreId();
  auto again = cat().createStore("a", "other");
  ASSERT_TRUE(again);
  // Both results are pointers, so this shows that the second call hands back the record already
  // held, and its new description is ignored.
  EXPECT_EQ(*again, *a);
  EXPECT_EQ((*again)->description, "first");
  EXPECT_EQ(lsn(), before);
  EXPECT_EQ(cat().nextStoreId(), next);
}

TEST_F(CatalogTest, ChosenStoreIdsRaiseTheNextOnlyWhenAbove) {
  // Id 7 lies below the next id, so the counter stays at 101. Id 200 lies above it and moves it to
  // 201, one past the chosen id.
  ASSERT_TRUE(cat().createStoreWithId("low", std::nullopt, 7));
  EXPECT_EQ(cat().nextStoreId(), 101u);
  ASSERT_TRUE(cat().createStoreWithId("high", std::nullopt, 200));
  EXPECT_EQ(cat().nextStoreId(), 201u);

  // The last id is handed out once; then creation fails instead of reusing.
  ASSERT_TRUE(cat().createStoreWithId("top", std::nullopt, 0xFFFF));
  EXPECT_EQ(cat().createStore("beyond", std::nullopt, kLastStoreId).error(),
            Error::StoreLimitReached);
}

TEST_F(CatalogTest, TheLastStoreIdsAreKeptForAdmins) {
  // Jumps the counter to the end of the users' range, which saves creating every store before it.
  // The id given is the next one handed out.
  cat().raiseNextStoreId(kLastUserStoreId);
  auto last_user = cat().createStore("u1", std::nullopt);
  ASSERT_TRUE(last_user);
  EXPECT_EQ((*last_user)->store_id, kLastUserStoreId);
  // Past the users' share: refused, and nothing is written or taken.
  const uint64_t before = lsn();
  EXPECT_EQ(cat().createStore("u2", std::nullopt).error(), Error::StoreLimitReached);
  EXPECT_EQ(lsn(), before);
  EXPECT_EQ(cat().getStore("u2"), nullptr);
  // The refused call must not use up an id, or the admins' range would begin one short.
  EXPECT_EQ(cat().nextStoreId(), kLastUserStoreId + 1);
  // The admins' share is still whole.
  auto admin = cat().createStore("a1", std::nullopt, kLastStoreId);
  ASSERT_TRUE(admin);
  EXPECT_EQ((*admin)->store_id, kLastUserStoreId + 1);
  EXPECT_EQ(cat().createStore("u2", std::nullopt).error(), Error::StoreLimitReached);
  // Skips to the final id: a2 takes it and a3 finds none left, even with the higher limit passed
  // as the third argument.
  cat().raiseNextStoreId(kLastStoreId);
  ASSERT_TRUE(cat().createStore("a2", std::nullopt, kLastStoreId));
  EXPECT_EQ(cat().createStore("a3", std::nullopt, kLastStoreId).error(),
            Error::StoreLimitReached);
  // Names already known are found whatever the share.
  EXPECT_EQ(cat().createStore("a1", std::nullopt).value(), *admin);
}

TEST_F(CatalogTest, NamesAndDescriptionsPastTheirBoundsAreRefused) {
  const std::string name_max(kMaxStoreNameLength, 'n');
  const std::string text_max(kMaxDescriptionLength, 'd');
  struct Case {
    std::string name;
    std::optional<std::string> description;
    std::optional<Error> refusal;
  };
  // Both bounds are inclusive. Each refused row goes one byte past a single bound, so its error
  // can come only from that bound. The last row keeps an empty description apart from an absent
  // one.
  const Case cases[] = {
      {name_max, text_max, std::nullopt},
      {name_max + "x", std::nullopt, Error::InvalidNamespace},
      {"short", text_max + "x", Error::ValueTooLarge},
      {"empty", std::string(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.size());
    const uint64_t before = lsn();
    const uint32_t next = cat().nextStoreId();
    // The table owns strings while the call takes a view, so the optional is rebuilt by hand.
    // Leaving it unset is what passes "no description".
    std::optional<std::string_view> description;
    if (c.description) description = *c.description;
    auto made = cat().createStore(c.name, description);
    if (!c.refusal) {
      ASSERT_TRUE(made);
      EXPECT_EQ((*made)->description, c.description);
      continue;
    }
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), *c.refusal);
    EXPECT_EQ(lsn(), before);
    EXPECT_EQ(cat().nextStoreId(), next);
    EXPECT_EQ(cat().getStore(c.name), nullptr);
  }
}

TEST_F(CatalogTest, AStoreAtItsBoundsTakesItsShareOfTheListing) {
  // The listing entry the arithmetic of the bounds assumes: the longest
  // name and description, the longer status, under key "0" (the key of
  // the 65,536th entry has four more digits).
  Store rec;
  rec.store_id = 0xFFFF;
  rec.ns = std::string(kMaxStoreNameLength, 'n');
  rec.description = std::string(kMaxDescriptionLength, 'd');
  // "deleting" takes eight bytes in the listing where "active" takes six.
  rec.status = operation::StoreStatus::deleting;
  bson::Encoder enc;
  // A new store already lists a system store, whose entry would add to the measured size.
  cat().clearMaps();
  // Going straight to the maps allows a status that createStore has no argument for.
  ASSERT_TRUE(cat().applyEntryToMaps(DocType::Store, enc.encode(rec).value()));
  // The bytes are 4 for the length, 1 for the type, 7 for "stores" and its zero, 5 for the empty
  // array and 1 for the closing zero: 18.
  const size_t empty_listing = 18;
  EXPECT_EQ(cat().listStoresBson().value().size(),
            empty_listing + kListEntryOverhead - 4 + kMaxStoreNameLength + kMaxDescriptionLength);
}

TEST_F(CatalogTest, LongerDescriptionsOfOlderRecordsAreKeptCutInMemory) {
  // An earlier version took descriptions of any length; such a record still
  // loads, held and listed cut at a character's end, the stored one whole.
  std::string long_text(kMaxDescriptionLength - 1, 'a');
  // With a bound of N bytes, the first two-byte character fills bytes N and N+1. A plain cut at N
  // would split it, so the text must shrink to N-1 bytes.
  for (int i = 0; i < 1000; ++i) long_text += "\xC3\xA9";  // "é", two bytes
  // Creation with a chosen id accepts a length that createStore refuses with ValueTooLarge, which
  // is how the long record gets into storage.
  ASSERT_TRUE(cat().createStoreWithId("old", long_text, 300));
  // The first pass checks the record as created, the second as loaded from storage. Each pass ends
  // with a reopen, so the reads below also see a reloaded store.
  for (int reopen = 0; reopen < 2; ++reopen) {
    SCOPED_TRACE(reopen);
    const Store* old = cat().getStore("old");
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(old->description, std::string(kMaxDescriptionLength - 1, 'a'));
    ASSERT_TRUE(store_->reopen());
  }
  // Follows the stored record past the maps: key to index, index to offset, offset to log entry,
  // then decoding. The two value() calls unwrap the error and then the possible absence.
  const u128 key = catalogKey(DocType::Store, "old");
  const uint64_t offset = store_->db().systemIndex().search(key).value().value();
  const auto entry = store_->db().systemVlog().get(offset).value();
  bson::decoder::Decoder dec(entry.value);
  EXPECT_EQ(dec.decode<Store>().value().description, long_text);
  // A cut that falls on a character's end keeps the whole bound.
  ASSERT_TRUE(cat().createStoreWithId("exact", std::string(2 * kMaxDescriptionLength, 'b'), 301));
  EXPECT_EQ(cat().getStore("exact")->description, std::string(kMaxDescriptionLength, 'b'));
}

TEST_F(CatalogTest, ChangesSurviveARestart) {
  ASSERT_TRUE(cat().createStore("a", std::nullopt));                  // 101
  ASSERT_TRUE(cat().createStore("b", std::nullopt));                  // 102
  ASSERT_TRUE(cat().createStoreWithId("c", std::string("d"), 105));  // 105
  ASSERT_TRUE(cat().dropStore("b"));
  ASSERT_TRUE(cat().createIndexForStore(101, "a.x", "x", FieldType::I64, false, "/p/a.x.idx"));
  ASSERT_TRUE(cat().createIndexForStore(101, "a.y", "y", FieldType::String, true, "/p/a.y.idx"));
  ASSERT_TRUE(cat().dropIndex("a.x"));
  ASSERT_TRUE(cat().createUser("alice", "hash-1", 1));
  const u128 alice_key = catalogKey(DocType::User, "alice");
  // Taken before the updates, because each update moves the index on to a newer version and this
  // offset could not be found afterwards.
  const uint64_t old_offset = store_->db().systemIndex().search(alice_key).value().value();
  ASSERT_TRUE(cat().updateUserRole("alice", 3));
  ASSERT_TRUE(cat().updateUserPassword("alice", "hash-2"));
  ASSERT_TRUE(cat().createBackup("nightly", "/nowhere/backup_1.orvane", 4096));
  // A copy, not a pointer, since the record in the maps does not outlive the reopen below.
  const User before = *cat().getUser("alice");

  ASSERT_TRUE(store_->reopen());
  // The counter is worked out again from what was stored: the highest id is 105, so the next is
  // 106.
  EXPECT_EQ(cat().nextStoreId(), 106u);
  EXPECT_EQ(cat().getStore("b"), nullptr);
  EXPECT_EQ(cat().getStoreById(105)->ns, "c");
  EXPECT_EQ(cat().getStoreById(105)->description, "d");
  // Looks up by store id here and by store name below; both must have forgotten the dropped "a.x".
  const auto* a_indexes = cat().getIndexesByStoreId(101);
  ASSERT_NE(a_indexes, nullptr);
  ASSERT_EQ(a_indexes->size(), 1u);
  EXPECT_EQ((*a_indexes)[0]->ns, "a.y");
  EXPECT_EQ(cat().getIndexesForStore("a").size(), 1u);
  EXPECT_EQ(*cat().getUser("alice"), before);
  EXPECT_EQ(before.role, 3);
  EXPECT_EQ(before.password_hash, "hash-2");
  EXPECT_EQ(cat().getBackup("nightly")->size_bytes, 4096u);
  // The first stored version of the user is retired.
  EXPECT_TRUE(store_->db().systemVlog().get(old_offset).value().tombstone);
}

TEST_F(CatalogTest, DropsConsultTheSystemIndex) {
  // In the maps but not in the index: not found, nothing written.
  ASSERT_TRUE(cat().createUser("ghost", "h", 1));
  ASSERT_TRUE(store_->db().systemIndex().del(catalogKey(DocType::User, "ghost")));
  const uint64_t before = lsn();
  EXPECT_EQ(cat().dropUser("ghost").error(), Error::UserNotFound);
  EXPECT_EQ(lsn(), before);
  // A drop that fails leaves the maps as they were, so the user is still found in memory.
  EXPECT_NE(cat().getUser("ghost"), nullptr);

  // In the index but not in the maps: dropped from storage.
  ASSERT_TRUE(cat().createUser("hidden", "h", 1));
  // Removes the user from memory only; its index entry and log record remain.
  cat().removeFromMapsByKey(DocType::User, catalogKey(DocType::User, "hidden"));
  ASSERT_EQ(cat().getUser("hidden"), nullptr);
  ASSERT_TRUE(cat().dropUser("hidden"));
  EXPECT_FALSE(store_->db().systemIndex().search(catalogKey(DocType::User, "hidden")).value());

  struct Case {
    const char* name;
    bool file_exists;
  };
  for (const Case& c : {Case{"present", true}, Case{"gone", false}}) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.path() + "/backup_" + c.name + ".orvane";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // drop. The "gone" case shows that a missing file does not make the drop fail.
    if (c.file_exists) std::ofstream(path) << "data";
    ASSERT_TRUE(cat().createBackup(c.name, path, 4));
    ASSERT_TRUE(cat().dropBackup(c.name));
    EXPECT_EQ(cat().getBackup(c.name), nullptr);
    EXPECT_FALSE(fs::exists(path));
  }
  EXPECT_EQ(cat().dropBackup("never").error(), Error::BackupNotFound);
  EXPECT_EQ(cat().dropStore("never").error(), Error::StoreNotFound);
  EXPECT_EQ(cat().dropIndex("never").error(), Error::IndexNotFound);
}

// A name whose key is taken (as a hash collision would leave it) is refused
// before the log hears of it.
TEST_F(CatalogTest, TakenCatalogKeyIsRefusedBeforeLogging) {
  auto& index = store_->db().systemIndex();
  // Fills the key in the index alone. The maps do not know the name, so the early return for known
  // names cannot answer and the index check has to.
  ASSERT_TRUE(index.insert(catalogKey(DocType::Store, "clash"), 63));
  const uint64_t before = lsn();
  EXPECT_EQ(cat().createStore("clash", std::nullopt).error(), Error::KeyAlreadyExists);
  EXPECT_EQ(lsn(), before);
  EXPECT_EQ(cat().getStore("clash"), nullptr);
}

TEST_F(CatalogTest, ListingsCarryEveryFieldInRecordOrder) {
  ASSERT_TRUE(cat().createStore("orders", "all orders"));
  // Relies on "orders" being the first store created, which gives it id 101.
  ASSERT_TRUE(cat().createIndexForStore(101, "orders.total", "total", FieldType::F64, false,
                                        "/i/orders.total.idx"));
  ASSERT_TRUE(cat().createUser("bob", "argon-hash", 2));
  ASSERT_TRUE(cat().createBackup("b1", "/b/backup_1.orvane", 10));

  struct Case {
    std::string listing;
    std::string_view array;
    std::vector<std::string_view> fields;
  };
  // The table owns the listing strings, so documents and names read from them later have their
  // bytes still in place.
  const Case cases[] = {
      {cat().listStoresBson("orders").value(), "stores",
       {"id", "store_id", "ns", "description", "created_at", "status"}},
      {cat().listIndexesBson().value(), "indexes",
       {"id", "store_id", "ns", "field", "field_type", "unique", "description", "created_at",
        "index_path", "status"}},
      {cat().listUsersBson().value(), "users",
       {"id", "username", "password_hash", "role", "created_at"}},
      {cat().listBackupsBson().value(), "backups",
       {"id", "name", "backup_path", "size_bytes", "created_at", "description"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.array);
    auto elements = elementsOf(c.listing, c.array);
    // Must stop the test on failure, because the next line reads the first element.
    ASSERT_EQ(elements.size(), 1u);
    EXPECT_EQ(namesOf(elements[0]), c.fields);
  }
  auto index = elementsOf(cases[1].listing, "indexes")[0];
  EXPECT_EQ(index.getBool("unique").value(), false);
  EXPECT_EQ(index.getString("field_type").value(), "F64");
  // A missing description is written as an explicit null, so the set of fields stays the same for
  // each index.
  EXPECT_EQ(index.getField("description").value()->kind(), bson::ValueKind::null);
  auto user = elementsOf(cases[2].listing, "users")[0];
  EXPECT_EQ(user.getString("password_hash").value(), "argon-hash");
  EXPECT_EQ(user.getField("role").value()->kind(), bson::ValueKind::int32);
  auto backup = elementsOf(cases[3].listing, "backups")[0];
  // The size is 10 and would fit in 32 bits, but the type is fixed by the field and not by its
  // value.
  EXPECT_EQ(backup.getField("size_bytes").value()->kind(), bson::ValueKind::int64);

  // The filter need not be a full name: "sys" finds "sysusers". A filter longer than the name does
  // not match, so "ordersX" finds nothing.
  const std::string sys_listing = cat().listStoresBson("sys").value();
  auto sys = elementsOf(sys_listing, "stores");
  ASSERT_EQ(sys.size(), 1u);
  EXPECT_EQ(sys[0].getString("ns").value(), "sysusers");
  EXPECT_EQ(sys[0].getInt32("store_id").value(), 2);
  EXPECT_EQ(sys[0].getString("status").value(), "active");
  EXPECT_EQ(elementsOf(cat().listStoresBson("").value(), "stores").size(), 2u);
  EXPECT_EQ(elementsOf(cat().listStoresBson("ordersX").value(), "stores").size(), 0u);
  // Two listings of unchanged maps must be equal byte for byte, which needs a stable order of
  // entries.
  EXPECT_EQ(cat().listStoresBson().value(), cat().listStoresBson().value());
}

TEST_F(CatalogTest, EmptyListingIsOneEmptyArray) {
  cat().clearMaps();
  // The explicit length is needed because the bytes contain zeros; without it the string would end
  // after the first byte.
  const std::string want("\x12\x00\x00\x00\x04stores\x00\x05\x00\x00\x00\x00\x00", 18);
  EXPECT_EQ(cat().listStoresBson().value(), want);
}

TEST_F(CatalogTest, StoredStatusIsListedAsItStands) {
  Store rec;
  rec.id = 9;
  rec.store_id = 150;
  rec.ns = "leaving";
  rec.status = operation::StoreStatus::deleting;
  bson::Encoder enc;
  ASSERT_TRUE(cat().applyEntryToMaps(DocType::Store, enc.encode(rec).value()));
  const std::string listing = cat().listStoresBson("leaving").value();
  auto listed = elementsOf(listing, "stores");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].getString("status").value(), "deleting");
  // Records loaded into the maps raise the counter too, whatever their status: id 150 gives 151.
  EXPECT_EQ(cat().nextStoreId(), 151u);
}

TEST_F(CatalogTest, RecoveryAppliesOnlyNewerRecords) {
  ASSERT_TRUE(cat().createUser("carol", "h", 1));
  const u128 key = catalogKey(DocType::User, "carol");
  User newer = *cat().getUser("carol");
  newer.role = 4;
  bson::Encoder enc;
  const std::string doc = enc.encode(newer).value();
  // Taken right after the creation, as the reference point for the older and newer records below.
  const uint64_t stored_lsn = lsn();

  using ::common::common::LogRecord;
  using ::common::common::OpKind;
  // An equal sequence number does not count as newer. Skipping is a success that returns false,
  // not an error, hence the value() call.
  EXPECT_FALSE(cat().applyRecovery(LogRecord{key, stored_lsn, doc, 1, OpKind::Insert}).value());
  EXPECT_EQ(cat().getUser("carol")->role, 1);

  // A rewrite newer than the stored record replaces it, in storage and in
  // memory.
  EXPECT_TRUE(cat().applyRecovery(LogRecord{key, stored_lsn + 10, doc, 1, OpKind::Insert}).value());
  EXPECT_EQ(cat().getUser("carol")->role, 4);

  // The stored record now stands at +10, so a delete at +5 is stale and skipped, while +20 removes
  // it. The delete at +21 is newer but finds nothing left, and also returns false.
  EXPECT_FALSE(cat().applyRecovery(LogRecord{key, stored_lsn + 5, {}, 1, OpKind::Delete}).value());
  EXPECT_TRUE(cat().applyRecovery(LogRecord{key, stored_lsn + 20, {}, 1, OpKind::Delete}).value());
  EXPECT_EQ(cat().getUser("carol"), nullptr);
  EXPECT_FALSE(cat().applyRecovery(LogRecord{key, stored_lsn + 21, {}, 1, OpKind::Delete}).value());
  ASSERT_TRUE(cat().finishRecovery());

  // Builds a key in the catalog's layout with type 42, which is no known document type. The record
  // is skipped and recovery goes on.
  const u128 unknown = u128{1} << 112 | u128{42} << 104;
  EXPECT_FALSE(cat().applyRecovery(LogRecord{unknown, 1000, doc, 1, OpKind::Insert}).value());
}

}  // namespace
}  // namespace storage::catalog
