#include "known_hosts.h"

#include <algorithm>
#include <climits>

#include <openssl/evp.h>

#include "crypto.h"
#include "wire.h"

namespace sshclock::ssh::known_hosts {

namespace {

// "|1|" + base64 salt + "|" + base64 HMAC-SHA1: both are SHA-1 sized.
constexpr std::string_view kHashedPrefix = "|1|";
constexpr std::size_t kHashedBytes = 20;

bool isSpace(char c) {
    return c == ' ' || c == '\t';
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = lower(c);
    return out;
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

// '*' matches any run of characters (none too), '?' exactly one; the rest compare without
// regard to ASCII case. Backtracks only to the latest '*', so the cost stays near
// |name| * |pattern| whatever the pattern.
bool matchesPattern(std::string_view pattern, std::string_view name) {
    std::size_t p = 0, n = 0;
    std::size_t star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (p < pattern.size() &&
                   (pattern[p] == '?' || lower(pattern[p]) == lower(name[n]))) {
            ++p;
            ++n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

// A hashed host field names `name` (already in lower case) when its hash is the HMAC of the
// name keyed by its salt. A field that is not well-formed names nothing.
bool hashedFieldNames(std::string_view field, std::string_view name) {
    const std::string_view rest = field.substr(kHashedPrefix.size());
    const std::size_t bar = rest.find('|');
    if (bar == std::string_view::npos)
        return false;
    const auto salt = base64Decode(rest.substr(0, bar));
    const auto hash = base64Decode(rest.substr(bar + 1));
    if (!salt || !hash || salt->size() != kHashedBytes || hash->size() != kHashedBytes)
        return false;
    std::uint8_t mac[kHashedBytes];
    crypto::Hmac(crypto::HashAlg::Sha1, *salt).compute({view(name)}, mac, sizeof mac);
    return std::ranges::equal(ByteView(mac), *hash);
}

bool hostFieldNames(std::string_view field, std::string_view name) {
    if (field.starts_with(kHashedPrefix))
        return hashedFieldNames(field, name);
    return matchesPatternList(field, name);
}

std::optional<Marker> parseMarker(std::string_view field) {
    if (field == "@revoked")
        return Marker::Revoked;
    if (field == "@cert-authority")
        return Marker::CertAuthority;
    return std::nullopt;
}

} // namespace

std::string hostField(std::string_view host, std::uint16_t port) {
    if (port == 22)
        return std::string(host);
    return "[" + std::string(host) + "]:" + std::to_string(port);
}

std::string hashedHostField(std::string_view host, std::uint16_t port, ByteView salt) {
    const std::string name = lowered(hostField(host, port));
    std::uint8_t mac[kHashedBytes];
    crypto::Hmac(crypto::HashAlg::Sha1, salt).compute({view(name)}, mac, sizeof mac);
    return std::string(kHashedPrefix) + base64Encode(salt) + "|" + base64Encode(ByteView(mac));
}

bool isRecordableHost(std::string_view host) {
    if (host.empty())
        return false;
    const char first = host.front();
    if (first == '#' || first == '|' || first == '@' || first == '!')
        return false;
    for (unsigned char c : host) {
        if (c <= 0x20 || c == 0x7f || c == ',' || c == '[' || c == ']' || c == '*' || c == '?')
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
    // EVP_EncodeBlock takes an int length: feed it whole 3-byte groups at a time.
    constexpr std::size_t kChunk = 3 * 4096;
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    unsigned char buffer[kChunk / 3 * 4 + 1];
    for (std::size_t i = 0; i < data.size(); i += kChunk) {
        const std::size_t n = std::min(kChunk, data.size() - i);
        const int written = EVP_EncodeBlock(buffer, data.data() + i, int(n));
        out.append(reinterpret_cast<const char*>(buffer), std::size_t(written));
    }
    return out;
}

std::optional<Bytes> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0 || text.size() > INT_MAX / 2)
        return std::nullopt;
    if (text.empty())
        return Bytes{};
    // EVP_DecodeBlock decodes whole groups, '=' as zero bits, and skips white space at both
    // ends; the padding is taken off here, and the round trip below refuses everything but the
    // one canonical spelling (no white space, '=' only as the final padding, zero spare bits).
    Bytes out(text.size() / 4 * 3);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  int(text.size()));
    if (n < 0)
        return std::nullopt;
    const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    if (std::size_t(n) < padding)
        return std::nullopt;
    out.resize(std::size_t(n) - padding);
    if (base64Encode(out) != text)
        return std::nullopt;
    return out;
}

bool matchesPatternList(std::string_view patterns, std::string_view name) {
    bool positive = false;
    std::size_t start = 0;
    while (start <= patterns.size()) {
        std::size_t comma = patterns.find(',', start);
        if (comma == std::string_view::npos)
            comma = patterns.size();
        std::string_view pattern = patterns.substr(start, comma - start);
        start = comma + 1;
        const bool negated = pattern.starts_with('!');
        if (negated)
            pattern.remove_prefix(1);
        if (!matchesPattern(pattern, name))
            continue;
        if (negated)
            return false; // a negated match rules the line out whatever else it lists
        positive = true;
    }
    return positive;
}

std::string formatRecord(const Record& record) {
    return hostField(record.host, record.port) + " " + record.keyType + " " +
           base64Encode(record.key);
}

Lookup lookup(std::string_view fileText, std::string_view host, std::uint16_t port) {
    Lookup found;
    if (!isRecordableHost(host))
        return found;
    const std::string name = lowered(hostField(host, port));
    std::size_t start = 0;
    std::size_t lineNumber = 0;
    while (start < fileText.size()) {
        std::size_t end = fileText.find('\n', start);
        if (end == std::string_view::npos)
            end = fileText.size();
        std::string_view line = fileText.substr(start, end - start);
        start = end + 1;
        ++lineNumber;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);

        auto fields = splitFields(line);
        if (fields.empty() || fields[0].front() == '#')
            continue;
        std::optional<Marker> marker = Marker::None;
        if (fields[0].front() == '@') {
            marker = parseMarker(fields[0]);
            fields.erase(fields.begin());
            if (fields.empty())
                continue;
        }
        if (!hostFieldNames(fields[0], name))
            continue;

        // The line names this host: it is read, or it marks the lookup damaged. So does a line
        // with an unknown marker: its meaning is not ours to guess.
        LineMatch match{lineNumber, marker.value_or(Marker::None), true};
        if (marker && fields.size() >= 3) {
            auto blob = base64Decode(fields[2]);
            if (blob && keyTypeOf(*blob) == fields[1]) {
                match.damaged = false;
                Record record{std::string(host), port, std::string(fields[1]), std::move(*blob),
                              lineNumber};
                if (*marker == Marker::None)
                    found.records.push_back(std::move(record));
                else if (*marker == Marker::Revoked)
                    found.revoked.push_back(std::move(record));
                // A certificate authority's key signs certificates, never sessions: not kept.
            }
        }
        found.damaged = found.damaged || match.damaged;
        found.lines.push_back(match);
    }
    return found;
}

bool hashedNameMatches(std::string_view hashedName, std::string_view hostFieldText) {
    return hashedName.starts_with(kHashedPrefix) &&
           hashedFieldNames(hashedName, lowered(hostFieldText));
}

namespace {

// Whether one name of a host field stands for exactly host+port: hashed, or plain without
// regard to case. Patterns and negations stand for more than one host and are not this one.
bool nameIsHost(std::string_view name, std::string_view host, std::uint16_t port) {
    if (name.starts_with(kHashedPrefix))
        return hashedNameMatches(name, hostField(host, port));
    if (name.find_first_of("*?!") != std::string_view::npos)
        return false;
    return lowered(name) == lowered(hostField(host, port));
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

KeyCheck checkKey(const Lookup& found, ByteView hostKey) {
    for (const Record& r : found.revoked)
        if (std::ranges::equal(r.key, hostKey))
            return {KeyStatus::Revoked, r.line};
    for (const LineMatch& m : found.lines)
        if (m.damaged)
            return {KeyStatus::Damaged, m.line};
    for (const Record& r : found.records)
        if (std::ranges::equal(r.key, hostKey))
            return {KeyStatus::Known, r.line};
    if (!found.records.empty())
        return {KeyStatus::Changed, found.records.front().line};
    for (const LineMatch& m : found.lines)
        if (m.marker == Marker::CertAuthority)
            return {KeyStatus::CertificateOnly, m.line};
    return {};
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
