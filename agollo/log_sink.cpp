/*
 * Holds g_mu while the sink runs, so lines arrive one at a time and SetLogSink waits for a running
 * call.
 */
#include "agollo/log_sink.h"

#include "utils/mutex.h"
#include "utils/thread_annotations.h"

namespace crontab::agollo {
namespace {

Mutex g_mu;
LogSink g_sink GUARDED_BY(g_mu);

}  // namespace

void SetLogSink(LogSink sink) {
  MutexLock lock(&g_mu);
  g_sink = std::move(sink);
}

void LogLine(const std::string& line) {
  MutexLock lock(&g_mu);
  if (g_sink) g_sink(line);
}

}  // namespace crontab::agollo
