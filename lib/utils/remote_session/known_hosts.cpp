#include "known_hosts.h"

#include <algorithm>

#include "crypto.h"
#include "wire.h"

namespace sshclock::ssh::known_hosts {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool isSpace(char c) {
    return c == ' ' || c == '\t';
}

std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isSpace(line[i]))
            ++i;
        const std::size_t start = i;
        while (i < line.size() && !isSpace(line[i]))
            ++i;
        if (i > start)
            fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

struct Name {
    std::string_view host;
    std::uint16_t port;
};

// One name of a host field: "host" (port 22) or "[host]:port". Anything else is no name.
std::optional<Name> parseName(std::string_view name) {
    if (name.empty())
        return std::nullopt;
    if (name.front() != '[')
        return Name{name, 22};
    const std::size_t close = name.find("]:");
    if (close == std::string_view::npos || close == 1)
        return std::nullopt;
    const std::string_view digits = name.substr(close + 2);
    if (digits.empty() || digits.size() > 5)
        return std::nullopt;
    std::uint32_t port = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        port = port * 10 + std::uint32_t(c - '0');
    }
    if (port > 65535)
        return std::nullopt;
    return Name{name.substr(1, close - 1), std::uint16_t(port)};
}

bool namesHost(std::string_view hostField, std::string_view host, std::uint16_t port) {
    std::size_t start = 0;
    while (start <= hostField.size()) {
        std::size_t comma = hostField.find(',', start);
        if (comma == std::string_view::npos)
            comma = hostField.size();
        const auto name = parseName(hostField.substr(start, comma - start));
        if (name && name->host == host && name->port == port)
            return true;
        start = comma + 1;
    }
    return false;
}

} // namespace

std::string hostField(std::string_view host, std::uint16_t port) {
    if (port == 22)
        return std::string(host);
    return "[" + std::string(host) + "]:" + std::to_string(port);
}

bool isRecordableHost(std::string_view host) {
    if (host.empty())
        return false;
    const char first = host.front();
    if (first == '#' || first == '|' || first == '@' || first == '!')
        return false;
    for (unsigned char c : host) {
        if (c <= 0x20 || c == 0x7f || c == ',' || c == '[' || c == ']')
            return false;
    }
    return true;
}

std::optional<std::string> keyTypeOf(ByteView blob) {
    try {
        Reader r(blob, "host key");
        std::string type = r.text();
        if (type.empty())
            return std::nullopt;
        return type;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string base64Encode(ByteView data) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8) |
                                std::uint32_t(data[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const std::size_t left = data.size() - i;
    if (left == 1) {
        const std::uint32_t v = std::uint32_t(data[i]) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (left == 2) {
        const std::uint32_t v = (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<Bytes> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        std::uint32_t v = 0;
        int padding = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            if (c == '=') {
                // Padding only at the end of the last group, at most two.
                if (!last || k < 2)
                    return std::nullopt;
                ++padding;
                v <<= 6;
                continue;
            }
            if (padding > 0)
                return std::nullopt;
            const std::size_t pos = kAlphabet.find(c);
            if (pos == std::string_view::npos)
                return std::nullopt;
            v = (v << 6) | std::uint32_t(pos);
        }
        out.push_back(std::uint8_t(v >> 16));
        if (padding < 2)
            out.push_back(std::uint8_t(v >> 8));
        if (padding < 1)
            out.push_back(std::uint8_t(v));
    }
    return out;
}

std::string formatRecord(const Record& record) {
    return hostField(record.host, record.port) + " " + record.keyType + " " +
           base64Encode(record.key);
}

Lookup lookup(std::string_view fileText, std::string_view host, std::uint16_t port) {
    Lookup found;
    std::size_t start = 0;
    std::size_t lineNumber = 0;
    while (start < fileText.size()) {
        ++lineNumber;
        std::size_t end = fileText.find('\n', start);
        if (end == std::string_view::npos)
            end = fileText.size();
        std::string_view line = fileText.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);

        const auto fields = splitFields(line);
        if (fields.empty() || fields[0].front() == '#')
            continue;
        if (fields[0].front() == '@') {
            // A marker (@revoked, @cert-authority): not ours to honour, but not to ignore for
            // this host either.
            if (fields.size() >= 2 && namesHost(fields[1], host, port))
                found.damaged = true;
            continue;
        }
        if (!namesHost(fields[0], host, port))
            continue;
        if (fields.size() < 3) {
            found.damaged = true;
            continue;
        }
        auto blob = base64Decode(fields[2]);
        const auto blobType = blob ? keyTypeOf(*blob) : std::nullopt;
        if (!blobType || *blobType != fields[1]) {
            found.damaged = true;
            continue;
        }
        found.records.push_back(
            Record{std::string(host), port, std::string(fields[1]), std::move(*blob), lineNumber});
    }
    return found;
}

bool hashedNameMatches(std::string_view hashedName, std::string_view hostFieldText) {
    if (!hashedName.starts_with("|1|"))
        return false;
    const std::string_view rest = hashedName.substr(3);
    const std::size_t bar = rest.find('|');
    if (bar == std::string_view::npos)
        return false;
    const auto salt = base64Decode(rest.substr(0, bar));
    const auto expected = base64Decode(rest.substr(bar + 1));
    if (!salt || !expected || salt->size() != 20 || expected->size() != 20)
        return false;
    crypto::Hmac hmac(crypto::HashAlg::Sha1, *salt);
    std::uint8_t digest[20];
    hmac.compute({view(hostFieldText)}, digest, sizeof digest);
    return crypto::constantTimeEqual(ByteView(digest, sizeof digest), *expected);
}

namespace {

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = char(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// Whether one name of a host field stands for exactly host+port (no patterns).
bool nameIsHost(std::string_view name, std::string_view host, std::uint16_t port) {
    if (name.starts_with('|'))
        return hashedNameMatches(name, hostField(host, port));
    if (name.find_first_of("*?!") != std::string_view::npos)
        return false;
    const auto parsed = parseName(name);
    return parsed && parsed->port == port && equalIgnoringCase(parsed->host, host);
}

} // namespace

Removal removeHost(std::string_view fileText, std::string_view host, std::uint16_t port,
                   ByteView keep) {
    Removal out;
    out.text.reserve(fileText.size());
    std::size_t start = 0;
    std::size_t lineNumber = 0;
    while (start < fileText.size()) {
        ++lineNumber;
        std::size_t end = fileText.find('\n', start);
        const bool hasEnd = end != std::string_view::npos;
        if (!hasEnd)
            end = fileText.size();
        const std::string_view whole = fileText.substr(start, end - start + (hasEnd ? 1 : 0));
        std::string_view line = fileText.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);

        const auto fields = splitFields(line);
        // Comments, blank lines and markers stay; so does a line that is not a whole record.
        if (fields.size() < 3 || fields[0].front() == '#' || fields[0].front() == '@') {
            out.text += whole;
            continue;
        }
        if (!keep.empty()) {
            const auto blob = base64Decode(fields[2]);
            if (blob && std::equal(blob->begin(), blob->end(), keep.begin(), keep.end())) {
                out.text += whole;
                continue;
            }
        }
        // The host field without this host's names.
        std::string others;
        bool named = false;
        std::size_t from = 0;
        const std::string_view hosts = fields[0];
        while (from <= hosts.size()) {
            std::size_t comma = hosts.find(',', from);
            if (comma == std::string_view::npos)
                comma = hosts.size();
            const std::string_view name = hosts.substr(from, comma - from);
            if (nameIsHost(name, host, port)) {
                named = true;
            } else {
                if (!others.empty())
                    others += ',';
                others += name;
            }
            from = comma + 1;
        }
        if (!named) {
            out.text += whole;
            continue;
        }
        out.removedLines.push_back(lineNumber);
        if (others.empty())
            continue;
        // The same line for the other names: everything after the host field as it was.
        const std::size_t fieldStart = std::size_t(hosts.data() - whole.data());
        out.text += std::string(whole.substr(0, fieldStart)) + others +
                    std::string(whole.substr(fieldStart + hosts.size()));
    }
    return out;
}

std::string appendRecord(std::string_view fileText, const Record& record) {
    std::string out(fileText);
    if (!out.empty() && out.back() != '\n')
        out += '\n';
    out += formatRecord(record);
    out += '\n';
    return out;
}

} // namespace sshclock::ssh::known_hosts
