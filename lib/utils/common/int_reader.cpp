/*
 * Parses sign, base and digits by hand, one character at a time; parseInteger turns an empty
 * result into an exception.
 */
#include "int_reader.h"

#include "error.h"

namespace sshclock {

std::optional<std::int64_t> tryParseInteger(const QString& text) {
    const QString t = text.trimmed();
    qsizetype i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == u'+' || t[i] == u'-')) {
        negative = t[i] == u'-';
        ++i;
    }
    int base = 10;
    if (i + 1 < t.size() && t[i] == u'0' && (t[i + 1] == u'x' || t[i + 1] == u'X')) {
        base = 16;
        i += 2;
    }
    // Refuses empty text, a lone sign and a bare "0x" alike.
    if (i >= t.size())
        return std::nullopt;
    // Accumulate as a negative number so that INT64_MIN is reachable.
    std::int64_t value = 0;
    constexpr std::int64_t kMin = INT64_MIN;
    for (; i < t.size(); ++i) {
        const char16_t c = t[i].unicode();
        int digit;
        if (c >= u'0' && c <= u'9')
            digit = c - u'0';
        else if (base == 16 && c >= u'a' && c <= u'f')
            digit = c - u'a' + 10;
        else if (base == 16 && c >= u'A' && c <= u'F')
            digit = c - u'A' + 10;
        else
            return std::nullopt;
        // Tests before multiplying, because signed overflow is undefined. In base 10 with value at
        // -922337203685477580, digit 8 passes and reaches INT64_MIN exactly, while digit 9 is
        // refused.
        if (value < (kMin + digit) / base)
            return std::nullopt;
        value = value * base - digit;
    }
    if (!negative) {
        // 9223372036854775808 without a minus sign has no positive 64-bit form, and negating kMin
        // would overflow.
        if (value == kMin)
            return std::nullopt;
        value = -value;
    }
    return value;
}

std::int64_t parseInteger(const QString& text) {
    if (auto v = tryParseInteger(text))
        return *v;
    throw FormatException("Invalid integer: \"" + text.toStdString() + "\"");
}

} // namespace sshclock
