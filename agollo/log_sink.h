// Where the client's own diagnostics go (failed background polls); nowhere
// by default. The service connects its logger here. Lines never carry a
// configuration value. Safe to call from any thread.
#pragma once

#include <functional>
#include <string>

namespace crontab::agollo {

using LogSink = std::function<void(const std::string& line)>;
void SetLogSink(LogSink sink);
void LogLine(const std::string& line);

}  // namespace crontab::agollo
