#pragma once
// One sample operation of every tag, in both protocol flavours, with every
// field set to a value distinct from its default (optionals present and
// absent across the set). Text fields point at static storage.

#include <vector>

#include "lib/proto/operation.h"
#include "lib/proto/protoa/operation.h"

namespace proto::testing {

std::vector<operation::Operation> dataSamples();
std::vector<protoa::operation::Operation> adminSamples();

}  // namespace proto::testing
