#pragma once

// The one reader of a port given on a command line (the tools, and the fleet's targets): ASCII
// decimal digits only, 1 to 65535, nothing around them. "0x1f", "+41731", "041731", " 41731 "
// and "0" are no ports. The settings form reads its port field through the integer reader
// (int_reader.h) and checks the range here.

#include <cstdint>
#include <optional>
#include <string_view>

#include <QString>

namespace sshclock {

std::optional<quint16> parsePort(std::string_view text);
std::optional<quint16> parsePort(const QString& text);

// A number read some other way, when it is a port (1 to 65535).
std::optional<quint16> portInRange(std::int64_t value);

// parsePort, or FormatException("not a port (a decimal number from 1 to 65535): \"TEXT\"").
quint16 requirePort(const QString& text);

} // namespace sshclock
