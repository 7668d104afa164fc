#pragma once
// Admin-protocol packets: admin requests, and the ShipWal packets of
// replication. The encoder is used on an emptied buffer and fills in
// packet_length itself; the caller adds the frame's length prefix.
//
// Ownership: a decoded packet's texts and byte strings are views into the
// decoded bytes; it owns only the lists it allocated (Collect vlogs,
// BatchReply results), released with the packet.

#include "lib/proto/protoa/operation.h"
#include "lib/proto/wire.h"

namespace proto::protoa::packet {

using Packet = wire::BasicPacket<operation::Operation, operation::OperationTag, true>;

}  // namespace proto::protoa::packet

extern template struct proto::wire::BasicPacket<proto::protoa::operation::Operation,
                                                proto::protoa::operation::OperationTag, true>;
