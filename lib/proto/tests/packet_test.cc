#include "lib/proto/packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>

#include "lib/proto/frame.h"
#include "lib/proto/protoa/packet.h"
#include "lib/proto/tests/alloc_probe.h"
#include "lib/proto/tests/samples.h"

namespace proto {
namespace {

using utils::Error;
using utils::buffer::Buffer;
namespace op = proto::operation;
namespace aop = proto::protoa::operation;
using DataPacket = packet::Packet;
using AdminPacket = protoa::packet::Packet;

std::string str(std::span<const uint8_t> s) {
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

template <typename P>
std::string encode(const P& p, size_t capacity = 4096) {
  Buffer buf(capacity);
  auto r = p.serialize(buf);
  EXPECT_TRUE(r);
  return r ? str(*r) : std::string();
}

template <typename T>
T le(const std::string& b, size_t at) {
  T v;
  std::memcpy(&v, b.data() + at, sizeof(T));
  return v;
}

// Builds raw packet bytes: a zero header with `tag`, then the pieces.
std::string raw(uint8_t tag, std::initializer_list<std::string> pieces = {}) {
  std::string s(24, '\0');
  s.push_back(static_cast<char>(tag));
  for (const auto& p : pieces) s += p;
  return s;
}
std::string u32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string text(std::string_view t) {
  return u32(static_cast<uint32_t>(t.size())) + std::string(t);
}
std::string byte(uint8_t b) { return std::string(1, static_cast<char>(b)); }

// Checks header placement, decode, re-encode and every strict prefix for
// one packet of either flavour; returns the encoded bytes. The header holds
// arbitrary checksum and length values: the decoder carries them unchecked.
template <typename P, typename Op>
std::string roundTrip(Op operation, bool fills_length) {
  P p{std::move(operation), 0x1122334455667788ull, 0xAABBCCDDu, 77, -9};
  std::string bytes = encode(p);
  const uint8_t tag = static_cast<uint8_t>(p.tag());
  SCOPED_TRACE("tag " + std::to_string(tag));
  EXPECT_GE(bytes.size(), 25u);
  EXPECT_EQ(le<uint64_t>(bytes, 0), 0x1122334455667788ull);
  EXPECT_EQ(le<uint32_t>(bytes, 8), fills_length ? bytes.size() : 0xAABBCCDDu);
  EXPECT_EQ(le<uint32_t>(bytes, 12), 77u);
  EXPECT_EQ(le<int64_t>(bytes, 16), -9);
  EXPECT_EQ(static_cast<uint8_t>(bytes[24]), tag);

  auto d = P::deserialize(bytes);
  EXPECT_TRUE(d);
  if (!d) return bytes;
  EXPECT_EQ(static_cast<uint8_t>(d->tag()), tag);
  EXPECT_EQ(d->checksum, p.checksum);
  EXPECT_EQ(d->packet_id, 77u);
  EXPECT_EQ(d->timestamp, -9);
  EXPECT_EQ(encode(*d), bytes) << "decoding then encoding must give the same bytes";

  for (size_t n = 0; n < bytes.size(); ++n) {
    auto cut = P::deserialize(std::string_view(bytes).substr(0, n));
    EXPECT_TRUE(!cut && cut.error() == Error::InvalidData) << "prefix of " << n << " bytes";
  }
  return bytes;
}

TEST(PacketTest, EveryTagRoundTripsInBothFlavours) {
  std::set<int> data_tags, admin_tags;
  std::map<int, std::string> data_bytes;
  for (const auto& o : testing::dataSamples()) {
    data_tags.insert(static_cast<int>(op::tagOf(o)));
    data_bytes[static_cast<int>(op::tagOf(o))] = roundTrip<DataPacket>(o, false);
  }
  for (const auto& o : testing::adminSamples()) {
    int tag = static_cast<int>(aop::tagOf(o));
    admin_tags.insert(tag);
    std::string bytes = roundTrip<AdminPacket>(o, true);
    // A tag both flavours know encodes identically (but for the length the
    // admin encoder fills in).
    if (auto it = data_bytes.find(tag); it != data_bytes.end()) {
      std::visit(
          [&](const auto& payload) {
            if constexpr (std::is_constructible_v<op::Operation, decltype(payload)>) {
              DataPacket same{op::Operation(payload), 0x1122334455667788ull,
                              static_cast<uint32_t>(bytes.size()), 77, -9};
              EXPECT_EQ(encode(same), bytes) << "tag " << tag;
            }
          },
          o);
    }
  }
  std::set<int> want_data{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 50, 51, 100, 101, 102};
  std::set<int> want_admin{1, 2, 50, 51, 200, 201, 202};
  for (int t = 100; t <= 122; ++t) want_admin.insert(t);
  EXPECT_EQ(data_tags, want_data);
  EXPECT_EQ(admin_tags, want_admin);

  // Tags outside each flavour's set are refused, whatever follows.
  const std::string pad(64, '\0');
  for (int t = 0; t < 256; ++t) {
    std::string b = raw(static_cast<uint8_t>(t), {pad});
    EXPECT_EQ(DataPacket::deserialize(b).has_value(), want_data.count(t) == 1) << t;
    EXPECT_EQ(AdminPacket::deserialize(b).has_value(), want_admin.count(t) == 1) << t;
  }
}

TEST(PacketTest, FieldLayouts) {
  // Insert: the auto_create byte must be present; only 1 means true.
  EXPECT_EQ(DataPacket::deserialize(raw(3, {text("s"), text("p")})).error(), Error::InvalidData);
  auto ins = DataPacket::deserialize(raw(3, {text("s"), text("p"), byte(2)}));
  ASSERT_TRUE(ins);
  EXPECT_FALSE(std::get<op::Insert>(ins->op).auto_create);

  // Reply: any presence byte but 1 means no data, and the rest is ignored.
  auto rep = DataPacket::deserialize(raw(50, {byte(0), byte(7), "trailing"}));
  ASSERT_TRUE(rep);
  EXPECT_EQ(std::get<op::Reply>(rep->op).data, std::nullopt);

  // A text that claims one byte more than remains.
  EXPECT_EQ(DataPacket::deserialize(raw(13, {u32(10), std::string(9, 'x')})).error(),
            Error::InvalidData);

  // Delete with both optionals absent: store_ns, then 0 and 0.
  std::string del = encode(DataPacket{op::Delete{"ns", std::nullopt, std::nullopt}});
  EXPECT_EQ(del.substr(25), text("ns") + byte(0) + byte(0));

  // ShipWal: lsn right after store_ns, then doc_id, then timestamp.
  aop::ShipWal ship{254, "s", 0x0807060504030201ull, (op::u128{7} << 64) | 9, -1, "d"};
  std::string sb = encode(AdminPacket{ship});
  EXPECT_EQ(static_cast<uint8_t>(sb[25]), 254);
  EXPECT_EQ(le<uint64_t>(sb, 31), 0x0807060504030201ull);
  EXPECT_EQ(le<uint64_t>(sb, 39), 9u);
  EXPECT_EQ(le<uint64_t>(sb, 47), 7u);
  EXPECT_EQ(le<int64_t>(sb, 55), -1);
  EXPECT_EQ(sb.substr(63), text("d"));
  auto back = AdminPacket::deserialize(sb);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<aop::ShipWal>(back->op).doc_id, ship.doc_id);
  EXPECT_EQ(std::get<aop::ShipWal>(back->op).lsn, ship.lsn);

  // Logout and Flush need nothing after the header.
  EXPECT_TRUE(DataPacket::deserialize(raw(2)));
  EXPECT_TRUE(DataPacket::deserialize(raw(102)));
  EXPECT_TRUE(AdminPacket::deserialize(raw(116)));
  EXPECT_EQ(DataPacket::deserialize(raw(3)).error(), Error::InvalidData);
  EXPECT_EQ(DataPacket::deserialize(std::string(24, '\0')).error(), Error::InvalidData);
}

TEST(PacketTest, EncoderStopsAtBufferCapacity) {
  // A Read needs 45 bytes plus the store name: 25 header, 4 length, 16 key.
  DataPacket read{op::Read{"", 1}};
  Buffer exact(45), short_by_one(44);
  EXPECT_TRUE(read.serialize(exact));
  auto r = read.serialize(short_by_one);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::OutOfMemory);

  // The data encoder appends after what the buffer holds and returns it all.
  Buffer buf(256);
  ASSERT_TRUE(buf.writeAll(std::string_view("PRE")));
  auto all = DataPacket{op::Flush{}}.serialize(buf);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 28u);
  EXPECT_EQ(str(*all).substr(0, 3), "PRE");
}

TEST(PacketTest, ListCountsAreCheckedBeforeAllocating) {
  auto batch0 = DataPacket::deserialize(raw(4, {text("s"), u32(0)}));
  ASSERT_TRUE(batch0);
  EXPECT_TRUE(std::get<op::BatchInsert>(batch0->op).values.empty());

  EXPECT_EQ(DataPacket::deserialize(raw(4, {text("s"), u32(3), text("a"), text("b")})).error(),
            Error::InvalidData);

  // Counts far beyond what the bytes hold: refused with no allocation sized
  // from the count.
  const std::string cases[] = {
      raw(4, {text("s"), u32(0xFFFFFFFF), text("a")}),
      raw(51, {byte(0), u32(0x40000000), text("a")}),
      raw(114, {u32(0xFFFFFFF0), "abc"}),
  };
  for (const std::string& c : cases) {
    testing::armAllocProbe();
    auto d = DataPacket::deserialize(c);
    auto a = AdminPacket::deserialize(c);
    size_t biggest = testing::disarmAllocProbe();
    if (static_cast<uint8_t>(c[24]) != 114) {
      EXPECT_EQ(d.error(), Error::InvalidData);
    }
    EXPECT_EQ(a.error(), Error::InvalidData);
    EXPECT_LE(biggest, 4 * c.size()) << "tag " << int(static_cast<uint8_t>(c[24]));
  }

  // Counts the bytes could back (4 bytes per element), whose elements then
  // run past the end: nothing larger than the packet itself is reserved.
  const std::string filler = text(std::string(16 * 1024, 'x'));
  const uint32_t backed = static_cast<uint32_t>(filler.size() / 4);
  const std::string fail_late[] = {
      raw(4, {text("s"), u32(backed), filler}),
      raw(51, {byte(0), u32(backed), filler}),
  };
  for (const std::string& c : fail_late) {
    testing::armAllocProbe();
    auto d = DataPacket::deserialize(c);
    size_t biggest = testing::disarmAllocProbe();
    EXPECT_EQ(d.error(), Error::InvalidData);
    EXPECT_LE(biggest, c.size()) << "tag " << int(static_cast<uint8_t>(c[24]));
  }
}

TEST(FrameTest, FramingAndAdminRouting) {
  Buffer buf(256);
  DataPacket reply{op::Reply{op::Status::ok, "hello"}, 0, 0, 5, 123};
  auto frame = frame::encodeFrame(reply, buf);
  ASSERT_TRUE(frame);
  std::string f = str(*frame);
  EXPECT_EQ(le<uint32_t>(f, 0), f.size() - 4);
  EXPECT_EQ(le<uint32_t>(f, 4 + 8), f.size() - 4);
  auto d = DataPacket::deserialize(std::string_view(f).substr(4));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->packet_length, f.size() - 4);
  EXPECT_EQ(std::get<op::Reply>(d->op).data, "hello");

  struct Route {
    size_t size;
    uint8_t tag;
    bool admin;
  };
  const Route routes[] = {
      {25, 101, true}, {25, 100, false}, {25, 102, false}, {25, 103, true},
      {40, 118, true}, {40, 119, false}, {40, 122, false}, {40, 200, true},
      {40, 202, true}, {40, 203, false}, {25, 1, false},   {25, 51, false},
  };
  for (const Route& r : routes) {
    std::string b(r.size, '\0');
    b[24] = static_cast<char>(r.tag);
    auto span = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), b.size());
    EXPECT_EQ(frame::routesToAdmin(span), r.admin) << int(r.tag);
  }
  std::string short_packet(24, static_cast<char>(101));
  EXPECT_FALSE(frame::routesToAdmin(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(short_packet.data()), 24)));
}

}  // namespace
}  // namespace proto
