/*
 * Provides the single explicit instantiation that the extern template declaration in packet.h
 * relies on.
 */
#include "lib/proto/packet.h"

template struct proto::wire::BasicPacket<proto::operation::Operation,
                                         proto::operation::OperationTag, false>;
