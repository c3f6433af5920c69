/*
 * Hands each line to the installed sink, or writes it to stdout as UTF-8.
 */
#include "log.h"

#include <cstdio>

namespace sshclock {
namespace {
// Built on first use, so logging works even during static initialisation.
LogSink& sink() {
    static LogSink s;
    return s;
}
} // namespace

void logLine(const QString& line) {
    if (sink()) {
        sink()(line);
        return;
    }
    const QByteArray utf8 = line.toUtf8();
    std::fwrite(utf8.constData(), 1, size_t(utf8.size()), stdout);
    std::fputc('\n', stdout);
    // Without the flush, lines would linger in the buffer when stdout is a pipe.
    std::fflush(stdout);
}

void logLine(std::string_view utf8Line) {
    logLine(QString::fromUtf8(utf8Line.data(), qsizetype(utf8Line.size())));
}

void setLogSink(LogSink s) {
    sink() = std::move(s);
}

} // namespace sshclock
