// The dispatcher's replies, byte for byte, and its failures.

// Operations are written with designated initializers naming only the
// fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "db/src/common/keygen.h"
#include "db/src/engine/catalog_bounds.h"
#include "db/tests/engine/engine_util.h"
#include "lib/bson/document.h"
#include "lib/bson/encoder.h"
#include "lib/utils/coding.h"
#include "lib/utils/json.h"

namespace engine_test {
namespace {

using ::common::keygen::KeyGen;
using utils::Error;

// Drives operations through the dispatcher against a real engine and compares what comes back with
// replies worked out here. A request can end in two ways: a Reply, whose status may still be a
// refusal with a JSON text, or an Error with no reply. Tests take the first through ok() and the
// second through error(), so choosing the helper is itself part of what is checked. After a
// refusal the tests look at the engine again, by scan, read or store lookup, to see that nothing
// was left behind. Query routing and index room are pure calculations and are tested without an
// engine.
class DispatchTest : public ::testing::Test {
 protected:
  // A fatal assertion in SetUp makes gtest skip the test's body, so no test runs against an engine
  // that failed to open.
  void SetUp() override { ASSERT_TRUE(h_.open()); }

  // Passes when the dispatcher answered at all; it doesn't look at the status, so a test expecting
  // a refusal also comes through here and checks status() itself. When there is no reply it
  // records the failure and returns an err reply, which lets the rest of the test go on.
  Reply ok(const op::Operation& operation) {
    auto r = h_.send(operation);
    EXPECT_TRUE(r) << utils::errorName(r.error());
    return r ? std::move(*r) : Reply::err();
  }
  // Expects no reply at all. If one comes, the failure is recorded and NotImplemented is returned,
  // a value none of the callers expects, so their own comparison fails too.
  Error error(const op::Operation& operation) {
    auto r = h_.send(operation);
    EXPECT_FALSE(r);
    return r ? Error::NotImplemented : r.error();
  }

  // gtest builds a new fixture object for each test, so stores, keys, sequences and changed
  // settings don't carry over from one test to the next.
  EngineHarness h_;
};

// The document reply of `stored` under `key`, built from the layout.
std::string expectedDocReply(Key key, std::string_view stored) {
  // Assembled by hand rather than with the project's encoder, so that a mistake in the encoder
  // can't hide in both sides of the comparison.
  std::string out;
  // Copies the integer in the host's byte order; BSON lengths are little-endian, so the expected
  // bytes hold on a little-endian host.
  auto put32 = [&](int32_t v) {
    char b[4];
    std::memcpy(b, &v, 4);
    out.append(b, 4);
  };
  // The key element adds 42 bytes: 1 for its type, 4 for the name with its NUL, 4 for the string's
  // length and 33 for the string. The stored document's own length field is replaced, not added:
  // 46 bytes up to the end of the key, plus the stored size less 4.
  put32(static_cast<int32_t>(stored.size() + 42));
  out.push_back('\x02');
  // The count of 4 takes in the literal's NUL, which ends the element's name in BSON.
  out.append("key", 4);
  // A BSON string's length counts its final NUL: 32 hex digits and 1.
  put32(33);
  char hex[33];
  // The 128-bit key is printed as two 64-bit halves, high half first, each padded to 16 digits;
  // the second cast drops the high half. Without the padding a half with leading zeros would
  // shorten the text and shift what follows.
  snprintf(hex, sizeof(hex), "%016llx%016llx", static_cast<unsigned long long>(key >> 64),
           static_cast<unsigned long long>(key));
  out.append(hex, 32);
  out.push_back('\0');
  // Skips the old length and takes everything after it, including the final NUL that now closes
  // the longer document.
  out.append(stored.substr(4));
  return out;
}

TEST_F(DispatchTest, InsertAnswersKeyTextAndReadAnswersTheDocumentWithItsKey) {
  const std::string stored = doc(1, 10);
  Reply r = ok(op::Insert{.store_ns = "orders", .payload = stored, .auto_create = true});
  EXPECT_EQ(r.status(), op::Status::ok);
  ASSERT_TRUE(r.data());
  const std::string& json = *r.data();
  // 8 bytes of opening text, 32 hex digits and 2 closing bytes make 42, which is where the offsets
  // 8 and 40 below come from.
  ASSERT_EQ(json.size(), 42u);
  EXPECT_EQ(json.substr(0, 8), "{\"key\":\"");
  EXPECT_EQ(json.substr(40), "\"}");
  EXPECT_TRUE(std::all_of(json.begin() + 8, json.begin() + 40,
                          [](char c) { return std::isxdigit(c) && !std::isupper(c); }));

  const Key key = parseInsertReply(json);
  const auto meta = KeyGen::extractMetadata(key);
  // The store's id is part of the key itself, so a key can be matched to its store without reading
  // a document.
  EXPECT_EQ(meta.store_id, *h_.engine().storeIdOf("orders"));
  EXPECT_EQ(meta.doc_type, 4);

  Reply read = ok(op::Read{.store_ns = "orders", .id = key});
  EXPECT_EQ(*read.data(), expectedDocReply(key, stored));
  // The reply is itself a document whose first element is "key".
  auto as_doc = bson::BsonDocument::init(*read.data());
  ASSERT_TRUE(as_doc);
  // The insert's JSON and the read's document must spell the key alike, so a client can compare
  // the two texts directly.
  EXPECT_EQ(*as_doc->getString("key").value(), json.substr(8, 32));
  EXPECT_EQ(*as_doc->getInt64("n").value(), 1);

  // The empty document answers 47 bytes: the key element and the NUL.
  const Key empty = h_.insert("orders", bson::document::kEmptyDocument);
  Reply e = ok(op::Read{.store_ns = "orders", .id = empty});
  EXPECT_EQ(e.data()->size(), 47u);
  EXPECT_EQ(*e.data(), expectedDocReply(empty, bson::document::kEmptyDocument));
}

TEST_F(DispatchTest, BatchInsertAnswersLittleEndianKeysInOrder) {
  const std::vector<std::string> docs = {doc(1), doc(2), doc(3)};
  // These are views into `docs`, which has to stay alive and unchanged until the batch is sent.
  std::vector<std::string_view> values(docs.begin(), docs.end());
  Reply r = ok(op::BatchInsert{.store_ns = "batch", .values = values});
  ASSERT_TRUE(r.isBatch());
  EXPECT_EQ(r.status(), op::Status::ok);
  ASSERT_EQ(r.results().size(), 3u);
  Key previous = 0;
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(r.results()[i].size(), 16u);
    // A batch answers each key as 16 raw bytes, unlike a single insert, which answers hex text in
    // JSON. Reading them back as little-endian must give a key under which the document is found.
    const Key k =
        utils::coding::decodeFixed<Key>(reinterpret_cast<const uint8_t*>(r.results()[i].data()));
    // Keys rise strictly in the order of the values sent, so result i belongs to document i and no
    // key is given twice.
    EXPECT_GT(k, previous);
    previous = k;
    EXPECT_EQ(*h_.read("batch", k), expectedDocReply(k, docs[i]));
  }
  // The wire form carries the same bytes.
  auto wire = std::get<op::BatchReply>(r.operation());
  EXPECT_EQ(wire.results[1], r.results()[1]);
}

TEST_F(DispatchTest, EmptyBatchStillCreatesTheStore) {
  // No auto_create is set here: a batch insert makes its store without being asked, and does so
  // even with nothing to put in it.
  Reply r = ok(op::BatchInsert{.store_ns = "fresh", .values = {}});
  EXPECT_TRUE(r.isBatch());
  EXPECT_TRUE(r.results().empty());
  EXPECT_TRUE(h_.engine().storeIdOf("fresh"));
}

TEST_F(DispatchTest, LargestValueIsAcceptedAndOneByteMoreIsRefusedEverywhere) {
  const size_t max = h_.engine().maxValueSize();
  // Ties the limit to the configured log buffer, so a change to either the buffer or the space
  // kept beside a value shows up here.
  ASSERT_EQ(max, h_.config().buffers.wal - 49);
  const std::string largest = docOfSize(max);
  const std::string too_large = docOfSize(max + 1);

  const Key k = h_.insert("big", largest);
  ASSERT_NE(k, 0u);
  EXPECT_EQ(*h_.read("big", k), expectedDocReply(k, largest));
  // The largest value is read on both sides of the flush, as it has to come back whole before it
  // is written out and afterwards.
  ASSERT_TRUE(h_.engine().flush());
  EXPECT_EQ(*h_.read("big", k), expectedDocReply(k, largest));

  // Refused naming the size and the limit.
  const std::string limit_text = "more than the " + std::to_string(max) + " bytes";
  // An oversized document is answered with a Reply, not an Error, hence ok(). The text is checked
  // from the document's place through to the limit, for example "document takes N+1 bytes, more
  // than the N bytes" for a limit of N.
  auto tooLarge = [&](const op::Operation& operation, std::string_view which) {
    Reply r = ok(operation);
    EXPECT_EQ(r.status(), op::toStatus(op::ErrorCode::document_too_large));
    EXPECT_NE(r.data().value_or("").find(std::string(which) + " takes " +
                                         std::to_string(max + 1) + " bytes, " + limit_text),
              std::string::npos)
        << r.data().value_or("");
  };
  tooLarge(op::Insert{.store_ns = "big", .payload = too_large}, "document");
  tooLarge(op::Update{.store_ns = "big", .id = k, .payload = too_large}, "document");
  // Checked before the store: a missing store is not created.
  tooLarge(op::Insert{.store_ns = "nostore", .payload = too_large, .auto_create = true},
           "document");
  EXPECT_EQ(h_.engine().storeIdOf("nostore").error(), Error::StoreNotFound);

  // One bad value refuses the whole batch: nothing stored, no store made.
  const std::string small = doc(5);
  // The oversized value stands between two good ones, so a batch that stored values as it went
  // would leave the first behind. Places are counted from 1, so index 1 is "document 2".
  tooLarge(op::BatchInsert{.store_ns = "nobatch", .values = {small, too_large, small}},
           "document 2 of the batch");
  EXPECT_EQ(h_.engine().storeIdOf("nobatch").error(), Error::StoreNotFound);
  // The refused insert and update left no trace: only the key of the accepted document is in the
  // store.
  Reply scan = ok(op::Scan{.store_ns = "big", .limit = 100});
  EXPECT_EQ(EngineHarness::replyKeys(scan), std::vector<Key>{k});

  // A value shorter than a BSON header is no document.
  EXPECT_EQ(error(op::Insert{.store_ns = "big", .payload = "abcd"}), Error::InvalidRequest);
  EXPECT_EQ(error(op::BatchInsert{.store_ns = "nobatch", .values = {small, "ab"}}),
            Error::InvalidRequest);
  EXPECT_EQ(h_.engine().storeIdOf("nobatch").error(), Error::StoreNotFound);
}

// With `limits.max_message_size` below what the buffers hold, the store
// takes what a read reply and a replication packet can carry: one bound
// (Engine::maxDocumentSize) decides, and the refusal quotes it.
TEST_F(DispatchTest, MessageLimitBelowTheBuffersBoundsDocuments) {
  ::common::config::Config& config = h_.settings();
  config.limits.max_message_size = 4000;
  // Makes sure the buffers would take more than 4000 bytes; otherwise they would set the bound and
  // the message limit would go untested.
  ASSERT_GT(h_.engine().maxValueSize(), 4000u);
  const uint64_t bound = 4000 - ::engine::engine::kReadReplyExtra;
  EXPECT_EQ(h_.engine().maxDocumentSize("s"), bound);
  // A long store name takes more of the replication packet.
  const std::string long_ns(100, 'n');
  // The bound is the smaller of what a read reply and a replication packet leave. With the name
  // "s" the reply is the tighter one; 100 bytes of name make the packet tighter, so the name's
  // length comes off the limit.
  EXPECT_EQ(h_.engine().maxDocumentSize(long_ns),
            4000 - ::common::common::kShipPacketFixedSize - long_ns.size());

  // A document of exactly the bound is taken and one byte more is refused, so the number quoted is
  // the one applied.
  const Key k = h_.insert("s", docOfSize(bound));
  ASSERT_NE(k, 0u);
  Reply r = ok(op::Insert{.store_ns = "s", .payload = docOfSize(bound + 1)});
  EXPECT_EQ(r.status(), op::toStatus(op::ErrorCode::document_too_large));
  EXPECT_NE(r.data().value_or("").find("more than the " + std::to_string(bound) +
                                       " bytes a document of store 's' may take"),
            std::string::npos)
      << r.data().value_or("");
}

// Raw bytes that are not a well-formed document are refused by every write
// with a reply naming what is wrong, and nothing of them is stored.
TEST_F(DispatchTest, MalformedDocumentsAreRefusedByEveryWrite) {
  const Key k = h_.insert("s", doc(1));
  const std::string good = doc(2);
  // Takes ints so that hex bytes and characters can be mixed in one list, and appends them one by
  // one because a string made from a C literal would stop at the first 0.
  auto raw = [](std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s.push_back(static_cast<char>(c));
    return s;
  };
  struct Case {
    const char* what;
    std::string bytes;
    const char* names;
  };
  // Each outer length matches the bytes given, so the refusal must come from the fault named. In
  // the second case 0x0D is 13 bytes, but the string claims 9 where only 2 remain. In the fourth
  // the embedded document claims 32 bytes where 10 remain. The symbol case is framed correctly and
  // is refused for its type alone.
  const Case cases[] = {
      {"type byte 0x42", raw({0x0C, 0, 0, 0, 0x42, 'a', 0, 1, 0, 0, 0, 0}),
       "field 'a': element type 0x42 is not a BSON element type"},
      {"string past the document", raw({0x0D, 0, 0, 0, 2, 's', 0, 9, 0, 0, 0, 'x', 0}),
       "field 's': the string runs past the end"},
      {"no final 0", raw({0x0C, 0, 0, 0, 0x10, 'a', 0, 1, 0, 0, 0, 7}),
       "does not end with its 0 byte"},
      {"embedded longer than its parent",
       raw({0x11, 0, 0, 0, 3, 'd', 0, 0x20, 0, 0, 0, 0x0A, 'n', 0, 0, 0, 0}),
       "field 'd': the embedded document runs past the end"},
      {"symbol", raw({0x14, 0, 0, 0, 0x10, 'n', 0, 1, 0, 0, 0, 0x0E, 'x', 0, 1, 0, 0, 0, 0, 0}),
       "field 'x': element type 0x0E (symbol)"},
  };
  // The reply names the document (its place in a batch) and the fault.
  auto refused = [&](const op::Operation& operation, std::string_view which, const Case& c) {
    Reply r = ok(operation);
    EXPECT_EQ(r.status(), op::toStatus(op::ErrorCode::invalid_request));
    const std::string text = r.data().value_or("");
    EXPECT_NE(text.find(std::string(which) + " is not well-formed BSON: "), std::string::npos)
        << text;
    EXPECT_NE(text.find(c.names), std::string::npos) << text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The quote before "document" is the one that opens the message in the reply's JSON, so the
    // text has to begin with the word instead of merely holding it somewhere.
    refused(op::Insert{.store_ns = "s", .payload = c.bytes}, "\"document", c);
    refused(op::Insert{.store_ns = "fresh", .payload = c.bytes, .auto_create = true},
            "\"document", c);
    // The good document comes first, so the scan below would show it if a batch stored its values
    // up to the faulty one.
    refused(op::BatchInsert{.store_ns = "s", .values = {good, c.bytes}},
            "document 2 of the batch", c);
    refused(op::Update{.store_ns = "s", .id = k, .payload = c.bytes}, "\"document", c);
  }
  // Nothing stored, no store made, the document updated is as it was.
  EXPECT_EQ(h_.engine().storeIdOf("fresh").error(), Error::StoreNotFound);
  Reply scan = ok(op::Scan{.store_ns = "s", .limit = 100});
  EXPECT_EQ(EngineHarness::replyKeys(scan), std::vector<Key>{k});
  EXPECT_EQ(*h_.read("s", k), expectedDocReply(k, doc(1)));
}

// A document holding one name twice, at any depth, is refused by every
// write, naming the document and the field; nothing of it is stored.
TEST_F(DispatchTest, DocumentsHoldingANameTwiceAreRefusedByEveryWrite) {
  const Key k = h_.insert("s", doc(1));
  const std::string good = doc(2);
  // The builder accepts a name it already holds, which is what lets the test make such a document.
  // The field "n" in front shows that the check looks past the first element.
  auto twice = [](std::string_view name) {
    bson::BsonDocument d;
    EXPECT_TRUE(d.putInt32("n", 1));
    EXPECT_TRUE(d.putInt32(name, 1));
    EXPECT_TRUE(d.putInt32(name, 2));
    return d;
  };
  bson::BsonDocument nested;
  ASSERT_TRUE(nested.putString("x", "y"));
  ASSERT_TRUE(nested.putDocument("o", twice("b")));
  // The bytes are copied into strings because twice() returns a temporary whose data() would not
  // outlive the expression. A nested field is named by its path: "b" inside "o" is reported as
  // 'o.b'.
  const std::pair<std::string, const char*> cases[] = {
      {std::string(twice("a").data()), "names a field twice: field 'a': "},
      {std::string(nested.data()), "names a field twice: field 'o.b': "},
  };
  auto refused = [&](const op::Operation& operation, std::string_view which,
                     std::string_view names) {
    Reply r = ok(operation);
    EXPECT_EQ(r.status(), op::toStatus(op::ErrorCode::invalid_request));
    const std::string text = r.data().value_or("");
    EXPECT_NE(text.find(std::string(which) + " " + std::string(names)), std::string::npos) << text;
    // The client is told outright that nothing was stored; the scan and the read after the loop
    // check that this is true.
    EXPECT_NE(text.find("nothing was stored"), std::string::npos) << text;
  };
  for (const auto& [bytes, names] : cases) {
    SCOPED_TRACE(names);
    refused(op::Insert{.store_ns = "s", .payload = bytes}, "\"document", names);
    refused(op::Insert{.store_ns = "fresh", .payload = bytes, .auto_create = true}, "\"document",
            names);
    refused(op::BatchInsert{.store_ns = "s", .values = {good, bytes}}, "document 2 of the batch",
            names);
    refused(op::Update{.store_ns = "s", .id = k, .payload = bytes}, "\"document", names);
  }
  EXPECT_EQ(h_.engine().storeIdOf("fresh").error(), Error::StoreNotFound);
  Reply scan = ok(op::Scan{.store_ns = "s", .limit = 100});
  EXPECT_EQ(EngineHarness::replyKeys(scan), std::vector<Key>{k});
  EXPECT_EQ(*h_.read("s", k), expectedDocReply(k, doc(1)));
}

TEST_F(DispatchTest, InsertIntoMissingStore) {
  // Without auto_create a missing store is an Error, and the attempt must not create it. The
  // harness's insert afterwards does create it.
  EXPECT_EQ(error(op::Insert{.store_ns = "absent", .payload = doc(1), .auto_create = false}),
            Error::StoreNotFound);
  EXPECT_EQ(h_.engine().storeIdOf("absent").error(), Error::StoreNotFound);
  const Key k = h_.insert("absent", doc(1));
  EXPECT_EQ(KeyGen::extractMetadata(k).store_id, *h_.engine().storeIdOf("absent"));
}

TEST_F(DispatchTest, UpdateDeleteAndReadOfKeysWithAndWithoutDocuments) {
  const Key k = h_.insert("s", doc(1));
  ASSERT_TRUE(h_.read("s", k));  // now cached

  // Update replaces the document, also the cached copy.
  EXPECT_EQ(ok(op::Update{.store_ns = "s", .id = k, .payload = doc(2)}).status(), op::Status::ok);
  EXPECT_EQ(*h_.read("s", k), expectedDocReply(k, doc(2)));

  // Update of a key never written stores the document under it.
  const Key unseen = k + 1000;
  EXPECT_EQ(ok(op::Update{.store_ns = "s", .id = unseen, .payload = doc(3)}).status(),
            op::Status::ok);
  EXPECT_EQ(*h_.read("s", unseen), expectedDocReply(unseen, doc(3)));

  // Delete removes it, also from the cache; deleting again is fine.
  EXPECT_EQ(ok(op::Delete{.store_ns = "s", .id = k}).status(), op::Status::ok);
  EXPECT_EQ(h_.read("s", k).error(), Error::NotFound);
  EXPECT_EQ(ok(op::Delete{.store_ns = "s", .id = k}).status(), op::Status::ok);

  // Delete with neither key nor query.
  EXPECT_EQ(ok(op::Delete{.store_ns = "s"}).status(), op::Status::err);
  // Read of a key never written.
  EXPECT_EQ(error(op::Read{.store_ns = "s", .id = k + 2000}), Error::NotFound);
}

TEST_F(DispatchTest, KeysOfOtherStoresAreNotFound) {
  const Key a = h_.insert("alpha", doc(1));
  const Key b = h_.insert("beta", doc(2));
  // The key exists, but its store id is beta's, so through alpha it is treated as not there.
  EXPECT_EQ(error(op::Read{.store_ns = "alpha", .id = b}), Error::NotFound);
  // An update of an unseen key in its own store would create the document. With another store's
  // key it must fail instead, or a client could write into beta by naming alpha.
  EXPECT_EQ(error(op::Update{.store_ns = "alpha", .id = b, .payload = doc(9)}), Error::NotFound);
  EXPECT_EQ(error(op::Delete{.store_ns = "alpha", .id = b}), Error::NotFound);
  EXPECT_EQ(*h_.read("beta", b), expectedDocReply(b, doc(2)));
  // The store's name is checked before the key counts: the key is real, yet the answer is about
  // the missing store.
  EXPECT_EQ(error(op::Read{.store_ns = "gamma", .id = a}), Error::StoreNotFound);

  // Scans and ranges stay in the named store whatever their keys say.
  Reply scan = ok(op::Scan{.store_ns = "alpha", .start_key = Key{0}, .limit = 10});
  EXPECT_EQ(EngineHarness::replyKeys(scan), std::vector<Key>{a});
  // Starting at beta's key there is nothing left in alpha. The scan then answers without data and
  // must not run on into beta.
  Reply from_b = ok(op::Scan{.store_ns = "alpha", .start_key = b, .limit = 10});
  EXPECT_EQ(from_b.data(), std::nullopt);
  // These bounds span the whole 128-bit key space, alpha's keys included, and still only beta's
  // document comes back.
  Reply range = ok(op::Range{.store_ns = "beta", .start_key = 0, .end_key = ~Key{0}});
  EXPECT_EQ(EngineHarness::replyKeys(range), std::vector<Key>{b});
}

TEST_F(DispatchTest, OperationsThatAreNotTheDispatchersAreRefused) {
  // Logging in and out and the reply types are valid operations on the wire but not ones the
  // dispatcher carries out. They give InvalidOperation, while a List, Create or Drop of an
  // unsupported kind gives InvalidDocType.
  const op::Operation refused[] = {op::Authenticate{.uid = "u", .key = "k"}, op::Logout{},
                                   op::Reply{}, op::BatchReply{}};
  for (const auto& o : refused) EXPECT_EQ(error(o), Error::InvalidOperation);

  EXPECT_EQ(error(op::List{.doc_type = op::DocType::Document}), Error::InvalidDocType);
  EXPECT_EQ(error(op::Create{.doc_type = op::DocType::Sequence, .ns = "x"}),
            Error::InvalidDocType);
  EXPECT_EQ(error(op::Drop{.doc_type = op::DocType::User, .name = "x"}), Error::InvalidDocType);
}

TEST_F(DispatchTest, ListCreateAndDropOfStores) {
  ASSERT_EQ(ok(op::Create{.doc_type = op::DocType::Store, .ns = "cat", .metadata = "first"})
                .status(),
            op::Status::ok);
  // Creating it again keeps the first description.
  ASSERT_EQ(ok(op::Create{.doc_type = op::DocType::Store, .ns = "cat", .metadata = "second"})
                .status(),
            op::Status::ok);
  // The store is named, and it must be listed even though the offset is 5, here with a limit of 0.
  Reply list = ok(op::List{.doc_type = op::DocType::Store, .ns = "cat",
                           .limit = 0, .offset = 5});
  ASSERT_TRUE(list.data());
  EXPECT_NE(list.data()->find("first"), std::string::npos);
  EXPECT_EQ(list.data()->find("second"), std::string::npos);
  EXPECT_TRUE(bson::BsonDocument::init(*list.data()));

  Reply dropped = ok(op::Drop{.doc_type = op::DocType::Store, .name = "cat"});
  EXPECT_EQ(dropped.status(), op::Status::ok);
  // A successful drop carries no data; only a refused one has a text.
  EXPECT_FALSE(dropped.data());

  Reply again = ok(op::Drop{.doc_type = op::DocType::Store, .name = "cat"});
  EXPECT_EQ(again.status(), op::Status::err);
  EXPECT_EQ(*again.data(), R"({"code":1100,"error":"not_found","message":"StoreNotFound"})");
  // The store is gone as well by now, but the answer names what was asked for: IndexNotFound,
  // under the same code 1100.
  Reply no_index = ok(op::Drop{.doc_type = op::DocType::Index, .name = "cat.idx"});
  EXPECT_EQ(*no_index.data(), R"({"code":1100,"error":"not_found","message":"IndexNotFound"})");

  // The empty payload names no field to index, yet the missing store is what gets reported.
  EXPECT_EQ(error(op::Create{.doc_type = op::DocType::Index, .ns = "nostore.byname",
                             .payload = bson::document::kEmptyDocument}),
            Error::StoreNotFound);
}

// The reply naming a bound, as the dispatcher writes it.
std::string refusal(op::ErrorCode code, const std::string& text) {
  return op::formatError(code, text);
}

TEST_F(DispatchTest, StoreCreationsPastABoundNameIt) {
  namespace bounds = ::engine::catalog_bounds;
  namespace catalog = ::storage::catalog;
  using Room = Engine::Room;
  const std::string long_name(catalog::kMaxStoreNameLength + 1, 'n');
  const std::string long_text(catalog::kMaxDescriptionLength + 1, 'd');
  const std::string value = doc(1, 10);
  const std::vector<std::string_view> values = {value};
  // Every id of the users' share is taken.
  h_.engine().catalog().raiseNextStoreId(catalog::kLastUserStoreId + 1);
  const std::string no_id = refusal(op::ErrorCode::invalid_request, bounds::storeLimitText());
  struct Case {
    const char* what;
    op::Operation operation;
    Room room;
    std::optional<std::string> refused;  // nothing: ok
  };
  // Order matters: "admin's create" makes store "a", which the last case writes to as a user. The
  // overlong names and description are sent with the admin's room, so they are refused for their
  // length and not for want of an id.
  const Case cases[] = {
      {"long name", op::Create{.doc_type = op::DocType::Store, .ns = long_name}, Room::admin,
       refusal(op::ErrorCode::invalid_namespace, bounds::storeNameText())},
      {"long name by a write", op::Insert{.store_ns = long_name, .payload = value,
                                          .auto_create = true},
       Room::admin, refusal(op::ErrorCode::invalid_namespace, bounds::storeNameText())},
      {"long description",
       op::Create{.doc_type = op::DocType::Store, .ns = "d", .metadata = long_text}, Room::admin,
       refusal(op::ErrorCode::invalid_request, bounds::descriptionText())},
      {"user's create", op::Create{.doc_type = op::DocType::Store, .ns = "u"}, Room::user, no_id},
      {"user's insert", op::Insert{.store_ns = "u", .payload = value, .auto_create = true},
       Room::user, no_id},
      {"user's batch", op::BatchInsert{.store_ns = "u", .values = values}, Room::user, no_id},
      {"admin's create", op::Create{.doc_type = op::DocType::Store, .ns = "a"}, Room::admin, {}},
      {"admin's insert", op::Insert{.store_ns = "b", .payload = value, .auto_create = true},
       Room::admin, {}},
      {"admin's batch", op::BatchInsert{.store_ns = "c", .values = values}, Room::admin, {}},
      // A store already made is written to by anyone.
      {"user's insert into a store made", op::Insert{.store_ns = "a", .payload = value},
       Room::user, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Calls the dispatcher directly so that each case can pass its own room; the message limit is
    // 16 MiB.
    auto r = ::engine::dispatch::dispatch(h_.engine(), c.operation, 16 << 20, c.room);
    ASSERT_TRUE(r) << utils::errorName(r.error());
    if (!c.refused) {
      EXPECT_EQ(r->status(), op::Status::ok);
      continue;
    }
    // Both error codes used above, invalid_namespace and invalid_request, reach the client under
    // the status invalid_request, so only the text tells them apart.
    EXPECT_EQ(r->status(), op::Status::invalid_request);
    ASSERT_TRUE(r->data());
    EXPECT_EQ(*r->data(), *c.refused);
  }
  // "u" was refused three times and "d" once, and neither exists afterwards.
  EXPECT_EQ(h_.engine().storeIdOf("u").error(), Error::StoreNotFound);
  EXPECT_EQ(h_.engine().storeIdOf("d").error(), Error::StoreNotFound);
}

TEST(IndexRoomTest, TheAdminsKeepTheLastShare) {
  namespace bounds = ::engine::catalog_bounds;
  struct Case {
    uint64_t limit, reserved, all, users;
  };
  // A limit at or below the reserve leaves 0, where a plain unsigned subtraction of 100 - 200
  // would wrap to a huge number. Above it the difference counts: 340 - 300 leaves 40 in all and 38
  // for users, while a single place goes to the admins. The total stops at 1024, of which users
  // get 960, however high the limit.
  const Case cases[] = {
      {100, 200, 0, 0},  {300, 300, 0, 0},   {301, 300, 1, 0},
      {302, 300, 2, 1},  {340, 300, 40, 38}, {UINT64_MAX, 300, 1024, 960},
      {4096, 256, 1024, 960},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    const bounds::IndexRoom room = bounds::indexRoom(c.limit, c.reserved);
    EXPECT_EQ(room.all, c.all);
    EXPECT_EQ(room.users, c.users);
  }
}

TEST_F(DispatchTest, IndexesStayWithinTheRoomTheDescriptorLimitLeaves) {
  namespace bounds = ::engine::catalog_bounds;
  using Room = Engine::Room;
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // Has to add up the same parts as the engine does: its own descriptors, one for each value log
  // and those for connections. If the engine counted differently, the steps below would run out at
  // another index.
  const uint64_t reserved = bounds::kOwnDescriptors + h_.engine().db().vlogs().size() +
                            bounds::connectionDescriptors(h_.engine().config(), 0);
  // Room for three indexes: two for users, the last for admins.
  const rlimit low{reserved + 3, old.rlim_max};
  ASSERT_LE(low.rlim_cur, old.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  h_.insert("s", doc(1, 10));
  op::Index record;
  record.field = "n";
  record.field_type = op::FieldType::I64;
  const std::string payload = bson::encoder::Encoder().encode(record).value();
  auto create = [&](std::string_view ns, Room room) {
    return ::engine::dispatch::createIndexReply(h_.engine(), ns, payload, room);
  };
  // Built from the same limit and reserve, then checked for the literal numbers, so a wrong
  // calculation can't pass by appearing in both texts.
  const std::string full = refusal(op::ErrorCode::invalid_request,
                                   bounds::indexLimitText(bounds::indexRoom(low.rlim_cur, reserved)));
  EXPECT_NE(full.find("at most 3 (2 for users without the admin role)"), std::string::npos);
  struct Step {
    const char* ns;
    Room room;
    bool made;
  };
  // Each step depends on those before it. Two users' indexes fill the users' share, so "s.c" is
  // refused to a user and then made by an admin in the last place, after which "s.d" is refused
  // even to an admin.
  const Step steps[] = {
      {"s.a", Room::user, true},   {"s.b", Room::user, true}, {"s.c", Room::user, false},
      {"s.a", Room::user, true},  // made already: found, not counted again
      {"s.c", Room::admin, true},  {"s.d", Room::admin, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.ns);
    auto r = create(s.ns, s.room);
    ASSERT_TRUE(r) << utils::errorName(r.error());
    if (s.made) {
      EXPECT_EQ(r->status(), op::Status::ok);
    } else {
      EXPECT_EQ(r->status(), op::Status::invalid_request);
      EXPECT_EQ(r->data().value_or(""), full);
    }
  }
  // The limit belongs to the whole process, so it is put back before anything else in the program
  // needs descriptors.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  // Counts "s.a", "s.b" and "s.c": neither the repeated create nor the refused ones added an
  // index.
  EXPECT_EQ(h_.engine().catalog().indexCount(), 3u);
  // A higher limit is followed at once.
  EXPECT_EQ(create("s.d", Room::user)->status(), op::Status::ok);
}

// A Create naming an index that exists answers as before for the same
// field and type, and is refused, naming the index's field and type, for
// another; the index stays as it was.
TEST_F(DispatchTest, CreateOfAnExistingIndexOnAnotherFieldIsRefused) {
  h_.insert("s", doc(1, 10));
  auto create = [&](const char* field, op::FieldType type) {
    op::Index record;
    record.field = field;
    record.field_type = type;
    const std::string payload = bson::encoder::Encoder().encode(record).value();
    return ::engine::dispatch::createIndexReply(h_.engine(), "s.big", payload, Engine::Room::user);
  };
  ASSERT_EQ(create("n", op::FieldType::I64)->status(), op::Status::ok);
  // One text serves every refused case, because it describes the index that exists and not the one
  // asked for.
  const std::string duplicate = refusal(
      op::ErrorCode::duplicate_index,
      "index 's.big' exists already, on field 'n' (I64); drop it first to index another field "
      "or type under this name");
  struct Case {
    const char* field;
    op::FieldType type;
    bool same;
  };
  // Covers the same definition, another field, another type, and both changed at once, so that
  // neither the field nor the type alone is enough to count as the same index.
  const Case cases[] = {
      {"n", op::FieldType::I64, true},
      {"k", op::FieldType::I64, false},
      {"n", op::FieldType::String, false},
      {"s", op::FieldType::String, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    auto r = create(c.field, c.type);
    ASSERT_TRUE(r) << utils::errorName(r.error());
    if (c.same) {
      EXPECT_EQ(r->status(), op::Status::ok);
    } else {
      EXPECT_EQ(r->status(), op::Status::invalid_request);
      EXPECT_EQ(r->data().value_or(""), duplicate);
    }
    // Looked up after each case rather than once at the end, so a create that changed the index is
    // caught at the case that did it.
    const op::Index* held = h_.engine().catalog().getIndex("s.big");
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->field, "n");
    EXPECT_EQ(held->field_type, op::FieldType::I64);
  }
  EXPECT_EQ(h_.engine().catalog().indexCount(), 1u);
}

TEST_F(DispatchTest, NextSequenceAnswersDecimalText) {
  // A sequence starts at 1 on first use, with no create before it, and each name counts by itself.
  EXPECT_EQ(*ok(op::NextSequence{.name = "orders"}).data(), "1");
  EXPECT_EQ(*ok(op::NextSequence{.name = "orders"}).data(), "2");
  EXPECT_EQ(*ok(op::NextSequence{.name = "other"}).data(), "1");
  // A control character in the name is refused. The length bound is tested on both sides: 257
  // characters fail and 256 are taken.
  EXPECT_EQ(error(op::NextSequence{.name = "tab\there"}), Error::InvalidRequest);
  EXPECT_EQ(error(op::NextSequence{.name = std::string(257, 's')}), Error::InvalidRequest);
  EXPECT_EQ(*ok(op::NextSequence{.name = std::string(256, 's')}).data(), "1");
  EXPECT_EQ(ok(op::Flush{}).status(), op::Status::ok);
}

// A query refused for want of an index names the field (escaped for the
// JSON of the error), so its sender knows which index to create.
TEST_F(DispatchTest, QueryWithoutAnIndexNamesTheField) {
  h_.insert("people", doc(1));
  struct Case {
    const char* query;
    const char* field;
  };
  // No field of this store has an index. In the second case the filter on "n" is unindexed too,
  // but the sort field is the one named; with two sort fields it is the first. A filter's field is
  // named when the query counts or aggregates.
  const Case cases[] = {
      {R"({"sort":{"name":-1}})", "name"},
      {R"({"filter":{"n":1},"sort":{"name":1}})", "name"},
      {R"({"sort":{"age":1,"name":1}})", "age"},
      {R"({"filter":{"n":1},"count":true})", "n"},
      {R"({"filter":{"n":1},"aggregate":{"c":{"$count":1}}})", "n"},
      {R"({"sort":{"na\"me":1}})", R"(na\"me)"},
  };
  for (const Case& c : cases) {
    Reply r = ok(op::Query{.store_ns = "people", .query_json = c.query});
    EXPECT_EQ(r.status(), op::Status::no_index_on_field) << c.query;
    ASSERT_TRUE(r.data()) << c.query;
    // The whole reply is compared, so a quote in a field's name must come out escaped or the JSON
    // would be broken.
    EXPECT_EQ(*r.data(), std::string(R"({"code":1306,"error":"no_index_on_field","message":"no index on field ')") +
                             c.field + "'\"}")
        << c.query;
  }
}

// A String index keeps only a prefix of each string, so a range on its
// field is refused: the refusal names the field and the rule, for every
// kind of read, while equality is still answered through the index.
TEST_F(DispatchTest, RangeOnAStringIndexNamesTheFieldAndTheRule) {
  bson::BsonDocument d;
  ASSERT_TRUE(d.putString("city", "Oslo"));
  h_.insert("people", d.data());
  // The index is made after the document is stored, so the equality query at the end also depends
  // on the build having taken in existing documents.
  ASSERT_TRUE(h_.engine().createIndex("people.by_city", "city", op::FieldType::String));
  const std::string want =
      R"({"code":1307,"error":"invalid_field_type","message":"field 'city' has a String index, )"
      R"(which answers no range (<, <=, >, >=): it keeps only a prefix of each string; query )"
      R"(the field by equality, or drop its index to have ranges answered by reading every )"
      R"(document"})";
  // A plain read, a count and an aggregation, which must all give the same refusal word for word.
  for (const char* query : {R"({"filter":{"city":{"$gt":"A"}}})",
                            R"({"filter":{"city":{"$lte":"Z"}},"count":true})",
                            R"({"filter":{"city":{"$lt":"Z"}},"aggregate":{"c":{"$count":1}}})"}) {
    Reply r = ok(op::Query{.store_ns = "people", .query_json = query});
    EXPECT_EQ(r.status(), op::Status::invalid_request) << query;
    EXPECT_EQ(r.data().value_or(""), want) << query;
  }
  Reply eq = ok(op::Query{.store_ns = "people", .query_json = R"({"filter":{"city":"Oslo"}})"});
  EXPECT_EQ(eq.status(), op::Status::ok);
  EXPECT_NE(eq.data().value_or("").find("Oslo"), std::string::npos);
}

// A write an index refuses names the field, the value's kind, the index
// and its type, the names escaped for the JSON of the error.
TEST_F(DispatchTest, WritesAnIndexCannotHoldNameTheIndex) {
  // Without a field "n" the document doesn't stand in the way of a Boolean index on "n"; the
  // refusals below then come from the writes alone.
  const std::string first = docOfSize(64);  // no field "n"
  const Key key = h_.insert("shop", first);
  // The quote in the index's name is deliberate: it has to appear escaped in the reply's JSON.
  ASSERT_TRUE(h_.engine().createIndex("shop.by_\"n", "n", op::FieldType::Boolean));
  const std::string want =
      R"({"code":1307,"error":"invalid_field_type","message":"field 'n' holds an int64 that )"
      R"(index 'shop.by_\"n' of type Boolean cannot hold"})";
  const std::string two = doc(2);
  // Each of the three ways to write meets the index with the same int64 in "n". The update is
  // aimed at the existing document, so the last check can show that it wasn't replaced.
  const op::Operation refused[] = {
      op::Insert{.store_ns = "shop", .payload = two, .auto_create = true},
      op::BatchInsert{.store_ns = "shop", .values = {two}},
      op::Update{.store_ns = "shop", .id = key, .payload = two},
  };
  for (const op::Operation& operation : refused) {
    Reply r = ok(operation);
    EXPECT_EQ(r.status(), op::Status::invalid_request);
    ASSERT_TRUE(r.data());
    EXPECT_EQ(*r.data(), want);
  }
  // Read from the engine directly, which returns the stored bytes without the key element that the
  // dispatcher's read puts in front.
  auto stored = h_.engine().get(key);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, first);
}

// Only the members of the text's top-level object choose the route; a
// name or a marker inside a value never does.
TEST(DispatchQueryRoutingTest, TopLevelMembersDecide) {
  using engine::dispatch::QueryAction;
  // For most actions `payload` is the exact text expected, empty unless an update carries one; for
  // the refusing actions it is a part of the message.
  struct Case {
    std::string_view text;
    QueryAction action;
    std::string_view payload = "";
  };
  // Only a literal true makes a count, and member names are case-sensitive. Text that isn't a
  // complete object, like the one lacking its last brace, goes to documents. An aggregation wins
  // over a count beside it. A mutation of unknown type is bad_mutation even beside a count, so the
  // type is judged before the mix of read and change.
  const Case cases[] = {
      {R"({"filter":{},"count":true})", QueryAction::count},
      {R"({"count": true})", QueryAction::count},
      {R"({"count":false})", QueryAction::documents},
      {R"({"count":"true"})", QueryAction::documents},
      {R"({"filter":{"count":true}})", QueryAction::documents},
      {R"({"filter":{"kind":"mutation"}})", QueryAction::documents},
      {R"({"filter":{"kind":"aggregate"}})", QueryAction::documents},
      {R"({"filter":{"note":"\"count\":true"}})", QueryAction::documents},
      {R"({"filter":{"mutation":{"type":"delete"}}})", QueryAction::documents},
      {R"({"Mutation":{"type":"delete"}})", QueryAction::documents},
      {R"(["mutation","aggregate"])", QueryAction::documents},
      {R"({"mutation":{"type":"delete"})", QueryAction::documents},
      {R"({"aggregate":[]})", QueryAction::aggregate},
      {R"({"aggregate":{"n":{"$count":"x"}},"count":true})", QueryAction::aggregate},
      {R"({"filter":{"a":1},"mutation":{"type":"delete"}})", QueryAction::delete_docs},
      // A read beside a change: refused, with a text naming both.
      {R"({"mutation":{"type":"delete"},"aggregate":{}})", QueryAction::read_beside_change,
       "an aggregation and a delete"},
      {R"({"count":true,"mutation":{"type":"update","payload":"AAAA"}})",
       QueryAction::read_beside_change, "a count and an update"},
      {R"({"mutation":{"type":"delete"},"count":false})", QueryAction::delete_docs},
      {R"({"mutation":{"type":"upsert"},"count":true})", QueryAction::bad_mutation},
      {R"({"mutation":{"type":"update","payload":"AAAA"}})", QueryAction::update_docs, "AAAA"},
      {R"({"mutation":{"type":"update"}})", QueryAction::bad_mutation},
      {R"({"mutation":{"type":"upsert"}})", QueryAction::bad_mutation},
      {R"({"mutation":"delete"})", QueryAction::bad_mutation},
      {R"({"mutation":null})", QueryAction::bad_mutation},
      // A key named twice: which one the client meant is unknowable.
      {R"({"mutation":{"type":"update","payload":"AAAA"},"mutation":{"type":"delete"}})",
       QueryAction::refused, "names a key twice"},
      {R"({"filter":{"a":1},"filter":{"a":2}})", QueryAction::refused, "names a key twice"},
  };
  for (const Case& c : cases) {
    const engine::dispatch::QueryRoute route = engine::dispatch::routeQuery(c.text);
    EXPECT_EQ(route.action, c.action) << c.text;
    // Here the route's payload holds a sentence for the client, so only the telling part is looked
    // for; elsewhere it must match exactly.
    if (c.action == QueryAction::read_beside_change || c.action == QueryAction::refused) {
      EXPECT_NE(route.payload.find(c.payload), std::string::npos) << c.text << ": " << route.payload;
    } else {
      EXPECT_EQ(route.payload, c.payload) << c.text;
    }
  }

  // Nested past the reader's depth a text is no query at all, whatever it
  // asks for; one level less it is what it asks for.
  const size_t depth = utils::json::ParseOptions{}.max_depth;
  struct Deep {
    std::string_view head;
    QueryAction action;
  };
  // Each head leaves exactly two objects open and ends where the value of "x" belongs, so the same
  // brackets and closing "}}" complete all of them.
  for (const Deep& d : {
           Deep{R"({"filter":{"a":1,"x":)", QueryAction::documents},
           Deep{R"({"count":true,"filter":{"a":1,"x":)", QueryAction::count},
           Deep{R"({"aggregate":{},"filter":{"a":1,"x":)", QueryAction::aggregate},
           Deep{R"({"mutation":{"type":"delete"},"filter":{"a":1,"x":)", QueryAction::delete_docs},
       }) {
    for (size_t levels : {depth, depth + 1}) {
      // The text's object and the filter's are two of the levels.
      const std::string text = std::string(d.head) + std::string(levels - 2, '[') +
                               std::string(levels - 2, ']') + "}}";
      const engine::dispatch::QueryRoute route = engine::dispatch::routeQuery(text);
      SCOPED_TRACE(std::string(d.head) + " " + std::to_string(levels));
      if (levels <= depth) {
        EXPECT_EQ(route.action, d.action);
        continue;
      }
      // Past the depth all four heads end alike, the delete included: a change mustn't be carried
      // out from a text that couldn't be read to its end.
      EXPECT_EQ(route.action, QueryAction::refused);
      EXPECT_EQ(route.refusal, utils::Error::InvalidQuery);
      // The number is spelled out here, so changing the reader's default depth means changing this
      // text as well.
      EXPECT_EQ(route.payload, "the query nests arrays and objects deeper than 256 levels");
    }
  }
}

}  // namespace
}  // namespace engine_test
