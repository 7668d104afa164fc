#pragma once
// Data-protocol packets: every data request and every reply of the server.
//
// The encoder leaves packet_length as the packet holds it: the framing
// caller writes 4 placeholder bytes, encodes, and then stores the packet's
// size both in the placeholder and in packet_length (see frame.h).
//
// Ownership: a decoded packet's texts and byte strings are views into the
// decoded bytes; it owns only the lists it allocated (BatchInsert values,
// BatchReply results), released with the packet.

#include "lib/proto/operation.h"
#include "lib/proto/wire.h"

namespace proto::packet {

using Packet = wire::BasicPacket<operation::Operation, operation::OperationTag, false>;

}  // namespace proto::packet

extern template struct proto::wire::BasicPacket<proto::operation::Operation,
                                                proto::operation::OperationTag, false>;

// Also reachable by the short module name, e.g. packet::Packet.
namespace packet = proto::packet;
