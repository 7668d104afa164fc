// The workbench run in this process. Kept apart from harness_util.cc, which
// other test programs compile in without linking the workbench itself.
#include "wb/tests/core/harness_util.h"

#include <thread>
#include <utility>

#include "lib/utils/tests/wait.h"

namespace wb_test {

InProcessWorkbench::InProcessWorkbench(uint16_t system_db_port, std::string_view extra_config) {
  config_ = tasks::config::WbConfig::parse("data_dir: " + dir_.path() + "\nsystem_db:\n  port: " +
                                            std::to_string(system_db_port) + "\n" +
                                            std::string(extra_config));
  services_ = tasks::services::AppServices::init(config_);
  auto built = main_entry::routes::buildApp(main_entry::routes::serverConfig("127.0.0.1", 0),
                                            *services_, connected_);
  if (!built) return;
  built_.emplace(std::move(*built));
  server_ = std::thread([this] { (void)built_->app->run(); });
  utils_test::waitFor([&] { return (port_ = built_->app->server().boundPort()) != 0; });
}

InProcessWorkbench::~InProcessWorkbench() {
  if (!server_.joinable()) return;
  built_->app->server().stop();
  server_.join();
}

}  // namespace wb_test
