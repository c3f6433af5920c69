#include "port_text.h"

#include "error.h"

namespace sshclock {

std::optional<quint16> parsePort(std::string_view text) {
    // At most five digits, the first not a zero: no sign, no base prefix, no octal look.
    if (text.empty() || text.size() > 5 || text.front() == '0')
        return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return portInRange(value);
}

std::optional<quint16> parsePort(const QString& text) {
    // Any character outside ASCII makes it no port; toLatin1 would turn it into '?'.
    for (const QChar c : text)
        if (c.unicode() > 0x7f)
            return std::nullopt;
    const QByteArray ascii = text.toLatin1();
    return parsePort(std::string_view(ascii.constData(), std::size_t(ascii.size())));
}

std::optional<quint16> portInRange(std::int64_t value) {
    if (value < 1 || value > 65535)
        return std::nullopt;
    return quint16(value);
}

quint16 requirePort(const QString& text) {
    if (auto port = parsePort(text))
        return *port;
    throw FormatException("not a port (a decimal number from 1 to 65535): \"" + text.toStdString() +
                          "\"");
}

} // namespace sshclock
