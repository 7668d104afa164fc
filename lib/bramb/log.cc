#include "lib/bramb/log.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace bramb {

namespace {

void defaultLog(LogLevel level, std::string_view scope, std::string_view msg) {
  std::string line;
  line.reserve(scope.size() + msg.size() + 12);
  line.append("[").append(levelWord(level)).append("][").append(scope).append("] ");
  line.append(msg).append("\n");
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::atomic<LogFn> g_log_fn{&defaultLog};

}  // namespace

std::string_view levelWord(LogLevel level) {
  switch (level) {
    case LogLevel::err:
      return "ERROR";
    case LogLevel::warn:
      return " WARN";
    case LogLevel::info:
      return " INFO";
    case LogLevel::debug:
      return "DEBUG";
  }
  return "DEBUG";
}

void setLogFunction(LogFn fn) { g_log_fn.store(fn != nullptr ? fn : &defaultLog); }

void log(LogLevel level, std::string_view scope, std::string_view msg) {
  g_log_fn.load()(level, scope, msg);
}

}  // namespace bramb
