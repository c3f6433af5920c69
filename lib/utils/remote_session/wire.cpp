/*
 * Converts between SSH wire bytes and C++ values, and makes server text printable. Reading moves a
 * position through a borrowed buffer: a field's size is checked before its bytes are consumed, and
 * a field that is refused leaves the position where it began. Writing appends to an owned buffer
 * and returns the writer, so calls chain. Strings, name lists and mpints share one layout, a
 * uint32 length and then the bytes, so their methods build on the same few primitives. The views
 * handed out point into the caller's buffer, which must outlive them.
 */
#include "wire.h"

#include "ssh_errors.h"

namespace sshclock::ssh {

// Reports the current position, so a caller that has already consumed part of a field must rewind
// first.
void Reader::fail(std::string_view field) const {
    throw ProtocolError(std::string(_what) + " too short: cannot read " + std::string(field) +
                        " at offset " + std::to_string(_pos) + " of " +
                        std::to_string(_data.size()));
}

std::uint8_t Reader::byte() {
    if (remaining() < 1)
        fail("byte");
    return _data[_pos++];
}

bool Reader::boolean() {
    return byte() != 0;
}

std::uint32_t Reader::uint32() {
    if (remaining() < 4)
        fail("uint32");
    const std::uint8_t* p = _data.data() + _pos;
    _pos += 4;
    // The casts come before the shifts because a byte promotes to signed int, where a value from
    // 0x80 up would not fit after a shift by 24. Bytes 00 00 01 02 give 258.
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           std::uint32_t(p[3]);
}

std::uint64_t Reader::uint64() {
    // Checked as a whole, so that a short read fails where the field starts, like every other.
    if (remaining() < 8)
        fail("uint64");
    // Read in its own statement: the operands of | have no fixed evaluation order, so two calls in
    // one expression could swap the halves.
    const std::uint64_t hi = uint32();
    return (hi << 32) | uint32();
}

ByteView Reader::bytes(std::size_t n) {
    if (remaining() < n)
        fail("bytes");
    ByteView v = _data.subspan(_pos, n);
    _pos += n;
    return v;
}

ByteView Reader::string() {
    const std::size_t save = _pos;
    const std::uint32_t n = uint32();
    // The length is compared with what is left, not added to the position, so 0xffffffff cannot
    // wrap around.
    if (remaining() < n) {
        _pos = save;
        fail("string of length " + std::to_string(n));
    }
    return bytes(n);
}

// Returns a copy, which stays valid after the buffer is gone, unlike the view from string().
std::string Reader::text() {
    ByteView b = string();
    return std::string(asText(b));
}

ByteView Reader::mpint() {
    return string();
}

ByteView Reader::mpintUnsigned() {
    const std::size_t save = _pos;
    ByteView b = mpint();
    // The sign is tested before zeros are stripped: 00 80 is positive 128, but its stripped form
    // 80 would look negative.
    if (!b.empty() && (b[0] & 0x80)) {
        _pos = save; // like a short read, a refused field is not consumed
        throw ProtocolError(std::string(_what) +
                            ": negative mpint where a positive one is required");
    }
    while (!b.empty() && b[0] == 0)
        b = b.subspan(1);
    return b;
}

std::vector<std::string> Reader::nameList() {
    return splitNames(asText(string()));
}

// Consumes what it returns, so expectEnd() passes afterwards; at the end it gives an empty view.
ByteView Reader::rest() {
    ByteView v = _data.subspan(_pos);
    _pos = _data.size();
    return v;
}

void Reader::expectEnd() const {
    if (!atEnd())
        throw ProtocolError(std::string(_what) + " has " + std::to_string(remaining()) +
                            " unexpected trailing bytes");
}

Writer& Writer::byte(std::uint8_t v) {
    _out.push_back(v);
    return *this;
}

Writer& Writer::boolean(bool v) {
    return byte(v ? 1 : 0);
}

Writer& Writer::uint32(std::uint32_t v) {
    const std::uint8_t b[4] = {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8),
                               std::uint8_t(v)};
    _out.insert(_out.end(), b, b + 4);
    return *this;
}

Writer& Writer::uint64(std::uint64_t v) {
    uint32(std::uint32_t(v >> 32));
    return uint32(std::uint32_t(v));
}

Writer& Writer::raw(ByteView b) {
    _out.insert(_out.end(), b.begin(), b.end());
    return *this;
}

Writer& Writer::string(ByteView b) {
    uint32(std::uint32_t(b.size()));
    return raw(b);
}

Writer& Writer::mpintUnsigned(ByteView m) {
    while (!m.empty() && m[0] == 0)
        m = m.subspan(1);
    // Tested on the stripped magnitude: 00 00 80 becomes 80, needs a pad, and is written as 00 00
    // 00 02 00 80. Zero is written as length 0 with no bytes.
    const bool pad = !m.empty() && (m[0] & 0x80);
    uint32(std::uint32_t(m.size() + (pad ? 1 : 0)));
    if (pad)
        byte(0);
    return raw(m);
}

Writer& Writer::nameList(const std::vector<std::string>& names) {
    return string(joinNames(names));
}

Bytes encodeMpintUnsigned(ByteView magnitude) {
    return Writer().mpintUnsigned(magnitude).take();
}

Bytes encodeString(ByteView b) {
    return Writer().string(b).take();
}

namespace {

// The length of the well-formed UTF-8 sequence at the front of `s` that encodes a character
// safe to show (no C1 control, no line or paragraph separator), or 0.
std::size_t safeUtf8Length(std::string_view s) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    // Starts at 0xc2 because 0xc0 and 0xc1 could only begin overlong forms, which is why the
    // overlong test below skips two-byte sequences.
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
        cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (s.size() < n)
        return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xc0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: e2 80 a8 goes 0x2, 0x80, 0x2028, which is then
        // refused as a line separator.
        cp = (cp << 6) | (b(i) & 0x3f);
    }
    const bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
    const bool surrogate = cp >= 0xd800 && cp <= 0xdfff;
    const bool c1 = cp >= 0x80 && cp <= 0x9f;
    const bool separator = cp == 0x2028 || cp == 0x2029;
    if (overlong || surrogate || c1 || separator || cp > 0x10ffff)
        return 0;
    return n;
}

} // namespace

std::string escapeText(std::string_view text) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            // On 0 only this one byte is escaped and the scan resumes at the next, so U+2028 comes
            // out as \xe2\x80\xa8.
            if (const std::size_t n = safeUtf8Length(text.substr(i))) {
                out.append(text.substr(i, n));
                i += n;
                continue;
            }
        }
        ++i;
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\\')
            out += "\\\\";
        else if (c < 0x20 || c >= 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else
            out += char(c);
    }
    return out;
}

std::string joinNames(const std::vector<std::string>& names) {
    std::string s;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i)
            s += ',';
        s += names[i];
    }
    return s;
}

// Empty input gives no names, not one empty name; other empty parts are kept, so "a,,b" gives
// three entries and "a," two.
std::vector<std::string> splitNames(std::string_view s) {
    std::vector<std::string> out;
    if (s.empty())
        return out;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = s.find(',', start);
        out.emplace_back(s.substr(start, comma == std::string_view::npos ? s.npos : comma - start));
        if (comma == std::string_view::npos)
            break;
        start = comma + 1;
    }
    return out;
}

} // namespace sshclock::ssh
