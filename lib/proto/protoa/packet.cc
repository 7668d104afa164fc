/*
 * Emits the admin packet codec once, matching the header's extern template.
 */
#include "lib/proto/protoa/packet.h"

template struct proto::wire::BasicPacket<proto::protoa::operation::Operation,
                                         proto::protoa::operation::OperationTag, true>;
