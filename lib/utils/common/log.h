#pragma once

#include <functional>
#include <string_view>

#include <QString>

namespace sshclock {

// Plain log lines on standard output: no levels, no timestamps, one line per call.
void logLine(const QString& line);
void logLine(std::string_view utf8Line);

// Tests capture the lines by installing a sink; an empty function restores stdout.
// The sink, when set, receives every line instead of standard output.
using LogSink = std::function<void(const QString&)>;
void setLogSink(LogSink sink);

} // namespace sshclock
