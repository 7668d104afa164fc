// A fixed-seed stream of random, truncated and damaged documents and
// packets through every reader and decoder: each must end in one of its
// named errors (or succeed), never read outside its input, and never make an
// allocation that the input's size does not justify. The sanitizer build
// turns any stray read into a failure.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>

#include "lib/bson/bson.h"
#include "lib/bson/document.h"
#include "lib/proto/operation.h"
#include "lib/proto/packet.h"
#include "lib/proto/protoa/packet.h"
#include "lib/proto/tests/alloc_probe.h"
#include "lib/proto/tests/samples.h"

namespace proto {
namespace {

using bson::BsonArray;
using bson::BsonDocument;
using bson::Value;
using utils::Error;

constexpr int kRounds = 100000;

class Stream {
 public:
  explicit Stream(uint64_t seed) : rng_(seed) {}
  uint64_t next() { return rng_(); }
  size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(next() % n); }
  bool chance(int percent) { return below(100) < static_cast<size_t>(percent); }

  std::string bytes(size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(next());
    return s;
  }

  std::string name() {
    static const char* kNames[] = {"id",   "ns",         "field_type",  "unique", "status",
                                   "role", "created_at", "size_bytes",  "a",      "b",
                                   "0",    "1",          "description", ""};
    if (chance(20)) return bytes(below(4));
    return kNames[below(std::size(kNames))];
  }

  // A well-formed document with random kinds, names and nesting.
  BsonDocument document(int depth) {
    BsonDocument d;
    size_t fields = below(7);
    for (size_t i = 0; i < fields; ++i) {
      std::string n = name();
      if (n.find('\0') != std::string::npos) continue;
      std::string s = bytes(below(12));
      Value v;
      switch (below(14)) {
        case 0: v = Value(std::bit_cast<double>(next())); break;
        case 1: v = Value(std::string_view(s)); break;
        case 2: v = Value(depth > 0 ? document(depth - 1) : BsonDocument()); break;
        case 3:
          v = Value(depth > 0 ? *BsonArray::init(stash(document(depth - 1))) : BsonArray());
          break;
        case 4: v = Value(bson::Binary{s, static_cast<bson::BinarySubtype>(next())}); break;
        case 5: v = Value(bson::ObjectId{}); break;
        case 6: v = Value(chance(50)); break;
        case 7: v = Value(bson::DateTime{static_cast<int64_t>(next())}); break;
        case 8: v = Value(bson::Null{}); break;
        case 9: v = Value(bson::Regex{"p", "i"}); break;
        case 10: v = Value(static_cast<int32_t>(next())); break;
        case 11: v = Value(bson::Timestamp{1, 2}); break;
        case 12: v = Value(static_cast<int64_t>(next())); break;
        default: v = Value(bson::Decimal128{}); break;
      }
      EXPECT_TRUE(d.put(n, v));
    }
    return d;
  }

  // Damages `s` in one of several ways that reach different checks.
  std::string damage(std::string s) {
    switch (below(6)) {
      case 0:  // truncated
        s.resize(below(s.size()));
        break;
      case 1:  // truncated, with a BSON length that agrees with the cut
        s.resize(below(s.size() + 1));
        if (s.size() >= 4) {
          uint32_t n = static_cast<uint32_t>(s.size());
          std::memcpy(s.data(), &n, 4);
        }
        break;
      case 2:  // a few random bytes changed
        for (size_t i = 0, n = 1 + below(4); i < n && !s.empty(); ++i) {
          s[below(s.size())] = static_cast<char>(next());
        }
        break;
      case 3: {  // a length-like word replaced with an extreme value
        static const uint32_t kWords[] = {0,          1,          4,          5,
                                          0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFB};
        if (s.size() >= 4) {
          uint32_t w = kWords[below(std::size(kWords))];
          std::memcpy(s.data() + below(s.size() - 3), &w, 4);
        }
        break;
      }
      case 4:  // pure noise
        s = bytes(below(64));
        break;
      default:  // left whole
        break;
    }
    return s;
  }

 private:
  // Keeps the bytes of an array alive for the document that embeds it.
  std::string_view stash(BsonDocument d) {
    keep_.push_back(d.release());
    if (keep_.size() > 64) keep_.erase(keep_.begin());
    return keep_.back();
  }

  std::mt19937_64 rng_;
  std::vector<std::string> keep_;
};

const std::set<Error> kBsonErrors{Error::UnexpectedEof, Error::MalformedDocument,
                                  Error::InvalidType,   Error::TypeMismatch,
                                  Error::InvalidUtf8,   Error::Overflow};

// Which errors the stream produced, so the test can show it reached each
// check rather than stopping at the first.
std::map<Error, size_t> g_seen;

template <typename T>
void expectNamed(const utils::Result<T>& r, const std::set<Error>& allowed, const char* what) {
  if (!r) {
    ++g_seen[r.error()];
    EXPECT_TRUE(allowed.count(r.error())) << what << ": " << utils::errorName(r.error());
  }
}

// Walks every element, entering embedded documents and arrays.
void walk(std::string_view doc, int depth) {
  bson::ElementReader it(doc);
  while (true) {
    auto e = it.next();
    expectNamed(e, kBsonErrors, "walk");
    if (!e || !*e) return;
    const Value& v = (*e)->value;
    if (depth < 8) {
      if (auto d = v.getIf<BsonDocument>()) walk(d->data(), depth + 1);
      if (auto a = v.getIf<BsonArray>()) {
        expectNamed(a->len(), kBsonErrors, "array len");
        expectNamed(a->get(1), kBsonErrors, "array get");
        walk(a->data(), depth + 1);
      }
    }
  }
}

void readEverything(std::string_view input, Stream& s) {
  auto doc = BsonDocument::init(input);
  expectNamed(doc, kBsonErrors, "init");
  expectNamed(BsonArray::init(input), kBsonErrors, "array init");
  if (doc) {
    walk(doc->data(), 0);
    expectNamed(doc->getFieldNames(), kBsonErrors, "names");
    std::string n = s.name();
    expectNamed(doc->getField(n), kBsonErrors, "getField");
    expectNamed(doc->getNestedField(n + "." + s.name() + ".b"), kBsonErrors, "nested");
    expectNamed(doc->getString(n), kBsonErrors, "getString");
    expectNamed(doc->getInt32(n), kBsonErrors, "getInt32");
    expectNamed(doc->getInt64(n), kBsonErrors, "getInt64");
    expectNamed(doc->getBool(n), kBsonErrors, "getBool");
    expectNamed(doc->getDocument(n), kBsonErrors, "getDocument");
  }
  expectNamed(bson::decode<operation::Store>(input), kBsonErrors, "decode Store");
  expectNamed(bson::decode<operation::Index>(input), kBsonErrors, "decode Index");
  expectNamed(bson::decode<operation::User>(input), kBsonErrors, "decode User");
  expectNamed(bson::decode<operation::Backup>(input), kBsonErrors, "decode Backup");
}

TEST(UntrustedInputTest, RandomAndDamagedDocuments) {
  Stream s(0x0BADC0FFEE);
  size_t accepted = 0;
  for (int i = 0; i < kRounds; ++i) {
    std::string input = s.damage(std::string(s.document(3).data()));
    testing::armAllocProbe();
    readEverything(input, s);
    size_t biggest = testing::disarmAllocProbe();
    // Readers hand out views; the only allocations are lists of names and
    // decoded record strings, both bounded by the input.
    ASSERT_LE(biggest, 16 * input.size() + 1024) << "round " << i;
    accepted += BsonDocument::init(input).has_value();
  }
  // The stream must reach past the header checks most of the time, and
  // into every kind of failure.
  EXPECT_GT(accepted, static_cast<size_t>(kRounds / 3));
  for (Error e : kBsonErrors) EXPECT_GT(g_seen[e], 0u) << utils::errorName(e);
}

TEST(UntrustedInputTest, RandomAndDamagedPackets) {
  Stream s(0xFEEDFACE);
  std::vector<std::string> seeds;
  utils::buffer::Buffer buf(1 << 16);
  auto keep = [&](utils::Result<std::span<const uint8_t>> bytes) {
    ASSERT_TRUE(bytes);
    seeds.emplace_back(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  };
  for (const auto& o : testing::dataSamples()) {
    buf.reset();
    keep(packet::Packet{o}.serialize(buf));
  }
  for (const auto& o : testing::adminSamples()) {
    buf.reset();
    keep(protoa::packet::Packet{o}.serialize(buf));
  }
  size_t decoded = 0;
  for (int i = 0; i < kRounds; ++i) {
    std::string input = s.damage(seeds[s.below(seeds.size())]);
    if (s.chance(10) && input.size() > 24) input[24] = static_cast<char>(s.next());
    testing::armAllocProbe();
    auto d = packet::Packet::deserialize(input);
    auto a = protoa::packet::Packet::deserialize(input);
    size_t biggest = testing::disarmAllocProbe();
    ASSERT_TRUE(d || d.error() == Error::InvalidData) << "round " << i;
    ASSERT_TRUE(a || a.error() == Error::InvalidData) << "round " << i;
    // A list holds at most one 16-byte view per 4 input bytes.
    ASSERT_LE(biggest, 4 * input.size() + 64) << "round " << i;
    decoded += d.has_value() + a.has_value();
  }
  EXPECT_GT(decoded, static_cast<size_t>(kRounds / 10));
}

}  // namespace
}  // namespace proto
