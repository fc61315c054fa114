#include "agollo/log_sink.h"

#include <mutex>

namespace crontab::agollo {
namespace {

std::mutex g_mu;
LogSink g_sink;  // guarded by g_mu

}  // namespace

void SetLogSink(LogSink sink) {
  std::lock_guard lock(g_mu);
  g_sink = std::move(sink);
}

void LogLine(const std::string& line) {
  std::lock_guard lock(g_mu);
  if (g_sink) g_sink(line);
}

}  // namespace crontab::agollo
