#pragma once

// SSH wire encoding (RFC 4251 section 5): a bounds-checked reader and an appending writer.
// Every read that runs past the end throws ProtocolError; a decoder ends with
// expectEnd() so that trailing bytes are caught too.

#include <string>
#include <string_view>
#include <vector>

#include "bytes.h"

namespace sshclock::ssh {

class Reader {
public:
    explicit Reader(ByteView data, std::string_view what = "message") : _data(data), _what(what) {}

    std::uint8_t byte();
    bool boolean();
    std::uint32_t uint32();
    std::uint64_t uint64();
    ByteView bytes(std::size_t n);
    ByteView string();        // uint32 length + bytes
    std::string text();       // a string read as text (no charset check)
    ByteView mpint();         // the two's-complement bytes as sent (may be empty)
    ByteView mpintUnsigned(); // a non-negative mpint, without its leading zero byte
    std::vector<std::string> nameList();
    ByteView rest(); // everything not read yet

    std::size_t remaining() const { return _data.size() - _pos; }
    bool atEnd() const { return _pos == _data.size(); }
    void expectEnd() const; // throws when bytes are left over

private:
    [[noreturn]] void fail(std::string_view field) const;
    ByteView _data;
    std::size_t _pos = 0;
    std::string_view _what;
};

class Writer {
public:
    Writer() = default;
    explicit Writer(std::uint8_t messageNumber) { byte(messageNumber); }

    Writer& byte(std::uint8_t v);
    Writer& boolean(bool v);
    Writer& uint32(std::uint32_t v);
    Writer& uint64(std::uint64_t v);
    Writer& raw(ByteView b);
    Writer& string(ByteView b);
    Writer& string(std::string_view s) { return string(view(s)); }
    // An mpint from an unsigned big-endian magnitude (leading zeros are dropped, a zero
    // byte is added when the top bit is set).
    Writer& mpintUnsigned(ByteView magnitude);
    Writer& nameList(const std::vector<std::string>& names);
    Writer& nameList(std::string_view commaSeparated) { return string(commaSeparated); }

    const Bytes& data() const& { return _out; }
    Bytes take() { return std::move(_out); }
    std::size_t size() const { return _out.size(); }

private:
    Bytes _out;
};

// Writes an mpint of an unsigned magnitude into a byte string the way it is hashed
// (uint32 length + bytes).
Bytes encodeMpintUnsigned(ByteView magnitude);
// Writes a string (uint32 length + bytes).
Bytes encodeString(ByteView b);

std::string joinNames(const std::vector<std::string>& names);

// Text from the server made safe for one log line: CR, LF and tab as \r \n \t, every other
// control byte (and DEL) as \xHH, a backslash as \\. Well-formed UTF-8 passes unchanged so
// that text stays readable, except C1 controls and U+2028/U+2029; every other byte from 0x80
// up is written as \xHH too. Every server-chosen name, banner, reason or error text goes
// through this before it reaches a debug, trace or log line.
std::string escapeText(std::string_view text);
std::vector<std::string> splitNames(std::string_view commaSeparated);

} // namespace sshclock::ssh
