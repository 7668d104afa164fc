/*
 * Builds one operation per tag for each protocol flavour, which the packet tests encode, decode
 * and damage. The round-trip test compares the tags found here with a fixed set, so a new tag
 * needs a sample too. Texts are views of literals and constants, so they outlive the returned
 * vectors.
 */
#include "lib/proto/tests/samples.h"

namespace proto::testing {

namespace op = proto::operation;
namespace aop = proto::protoa::operation;

namespace {
// All sixteen bytes differ, so swapped halves or a wrong byte order shows; the wire carries the
// low half first.
constexpr op::u128 kKey = (op::u128{0x0102030405060708} << 64) | 0x1112131415161718;
constexpr op::u128 kKey2 = (op::u128{0xA1A2A3A4A5A6A7A8} << 64) | 0xB1B2B3B4B5B6B7B8;
// The explicit length is needed: a view made from the pointer alone would end at the first NUL,
// after one byte.
constexpr std::string_view kDoc{"\x05\x00\x00\x00\x00", 5};
}  // namespace

std::vector<op::Operation> dataSamples() {
  return {
      op::Authenticate{"admin", "secret-key"},
      op::Logout{},
      op::Insert{"users", kDoc, true},
      op::BatchInsert{"users", {kDoc, "", "xyz"}},
      op::Read{"users", kKey},
      op::Update{"users", kKey, kDoc},
      op::Delete{"users", kKey, R"({"a":1})"},
      op::Query{"users", R"({"filter":{}})"},
      op::Aggregate{"users", R"({"group":"a"})"},
      op::Scan{"users", kKey2, 100, 7},
      op::Range{"users", kKey, kKey2},
      op::List{op::DocType::Index, "users", 10, std::nullopt},
      op::NextSequence{"orders"},
      op::Reply{op::Status::not_found, "reply data"},
      op::BatchReply::owning(op::Status::document_too_large, {"r1", "", "r3"}),
      op::Create{op::DocType::Index, "users.by_email", kDoc, true, "meta"},
      op::Drop{op::DocType::Store, "users"},
      op::Flush{},
  };
}

// Operations common to both flavours reuse the op records. Reply and Create leave out the optional
// that dataSamples fills in, so the two lists together cover both presence bytes.
std::vector<aop::Operation> adminSamples() {
  return {
      op::Authenticate{"admin", "secret-key"},
      op::Logout{},
      op::Reply{op::Status::ok, std::nullopt},
      op::BatchReply::owning(op::Status::err, {"a"}),
      op::Create{op::DocType::Store, "users", "", false, std::nullopt},
      op::Drop{op::DocType::Index, "users.by_email"},
      op::Flush{},
      aop::Shutdown{},
      aop::SetMode{true},
      aop::RegenerateKey{"bob"},
      aop::UpdateUser{"bob", 2},
      aop::Backup{"/backups/b1"},
      aop::Restore{"/backups/b1.orvane", "/data"},
      aop::Export{"manifest: x"},
      aop::Import{"manifest: y"},
      aop::Stats{op::StatsTag::VLogStats},
      aop::GetConfig{},
      aop::SetConfig{kDoc},
      aop::Collect{{1, 2, 250}},
      aop::Vlogs{},
      aop::Ping{},
      aop::Truncate{},
      aop::SaveStats{"stats", "payload"},
      aop::SaveToken{"app", "uid", "github", "tok", -42, "{\"c\":1}", "reader", std::nullopt},
      aop::RevokeToken{"app", "tok"},
      aop::RefreshToken{"app", "old", "refresh", "github"},
      aop::AuditLog{"login", "uid", std::nullopt, "10.0.0.1", std::nullopt, 1700000000000, "app"},
      aop::ShipWal{1, "users", 0x0102030405060708, kKey, -5, "change"},
      aop::Demote{},
      aop::Promote{},
  };
}

}  // namespace proto::testing
