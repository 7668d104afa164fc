/*
 * Answers both delete-by-query and mutation requests with NotImplemented; the engine and the two
 * texts passed in are not read.
 */
#include "db/src/engine/mutation.h"

namespace engine::dispatch {

utils::Result<Reply> deleteByQuery(engine::Engine&, std::string_view, std::string_view) {
  return utils::fail(utils::Error::NotImplemented);
}

utils::Result<Reply> handleMutation(engine::Engine&, std::string_view, std::string_view) {
  return utils::fail(utils::Error::NotImplemented);
}

}  // namespace engine::dispatch
