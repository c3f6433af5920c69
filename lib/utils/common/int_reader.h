#pragma once

#include <cstdint>
#include <optional>

#include <QString>

namespace sshclock {

// Reads an integer from text the way both screens read the port: white space around it is
// ignored, an optional "+" or "-" may lead, then decimal digits or "0x"/"0X" and hex digits
// of either case. Anything else, or a value outside the signed 64-bit range, is no number.
std::optional<std::int64_t> tryParseInteger(const QString& text);

// Like tryParseInteger, but a text that is no number throws FormatException with a message
// that names the text.
std::int64_t parseInteger(const QString& text);

} // namespace sshclock
