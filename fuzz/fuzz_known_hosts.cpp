// Arbitrary known_hosts text through the parser and formatter. For every host name the text
// mentions (and one it does not):
//  - lookup never fails, and each record it gives has the type its blob names;
//  - the records written out again with appendRecord read back as the same records;
//  - appending a record to the text finds exactly the old records plus the new one, with the
//    same verdict on damage (appending never changes how the old lines read);
//  - base64 encoding of every blob decodes back to it;
//  - removing one host's records (removeHost) keeps every other name's records and damage
//    verdict, leaves nothing a second removal would take, and finds no record that was not
//    there before.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "fuzz_input.h"
#include "known_hosts.h"

using namespace sshclock;
using namespace sshclock::fuzzing;
namespace kh = sshclock::ssh::known_hosts;

namespace {

using Name = std::pair<std::string, std::uint16_t>;

// The names in the host field of each line, read loosely: a wrong guess only costs a lookup.
std::set<Name> mentionedNames(std::string_view text) {
    std::set<Name> names{{"example.org", 22}, {"example.org", 2222}};
    std::size_t start = 0;
    while (start < text.size() && names.size() < 24) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        const std::size_t b = line.find_first_not_of(" \t");
        if (b == std::string_view::npos)
            continue;
        line = line.substr(b);
        if (line.front() == '@') { // a marker: the host field is the second one
            const std::size_t sp = line.find_first_of(" \t");
            if (sp == std::string_view::npos)
                continue;
            line = line.substr(sp);
            const std::size_t b2 = line.find_first_not_of(" \t");
            if (b2 == std::string_view::npos)
                continue;
            line = line.substr(b2);
        }
        const std::string_view field = line.substr(0, line.find_first_of(" \t\r"));
        std::size_t p = 0;
        while (p <= field.size()) {
            std::size_t comma = field.find(',', p);
            if (comma == std::string_view::npos)
                comma = field.size();
            const std::string_view n = field.substr(p, comma - p);
            p = comma + 1;
            std::uint16_t port = 22;
            std::string_view host = n;
            const std::size_t close = n.find("]:");
            if (!n.empty() && n.front() == '[' && close != std::string_view::npos) {
                host = n.substr(1, close - 1);
                unsigned long v = 0;
                for (char c : n.substr(close + 2))
                    v = c >= '0' && c <= '9' && v < 100000 ? v * 10 + unsigned(c - '0') : 100000;
                port = v <= 65535 ? std::uint16_t(v) : 22;
            }
            names.emplace(std::string(host), port);
        }
    }
    return names;
}

std::string lowered(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return s;
}

bool sameRecords(const std::vector<kh::Record>& a, const std::vector<kh::Record>& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].host != b[i].host || a[i].port != b[i].port || a[i].keyType != b[i].keyType ||
            a[i].key != b[i].key)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 16 * 1024)
        return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto& [host, port] : mentionedNames(text)) {
        const kh::Lookup found = kh::lookup(text, host, port);
        for (const kh::Record& r : found.records) {
            if (r.host != host || r.port != port)
                fault("record for another host");
            if (kh::keyTypeOf(r.key) != r.keyType)
                fault("record whose blob names another type");
            if (kh::base64Decode(kh::base64Encode(r.key)) != r.key)
                fault("base64 round trip");
        }
        if (!kh::isRecordableHost(host))
            continue;

        // What was read, written out again, reads back the same.
        std::string rewritten;
        for (const kh::Record& r : found.records)
            rewritten = kh::appendRecord(rewritten, r);
        const kh::Lookup again = kh::lookup(rewritten, host, port);
        if (again.damaged || !sameRecords(again.records, found.records))
            fault("parse -> format -> parse differs for " + host);

        // Appending leaves the old lines as they were.
        kh::Record extra{host, port, "ssh-ed25519",
                         ssh::Writer().string("ssh-ed25519").string(ssh::Bytes(32, 0x5a)).take()};
        if (!found.records.empty())
            extra = found.records.front();
        const kh::Lookup appended = kh::lookup(kh::appendRecord(text, extra), host, port);
        std::vector<kh::Record> expected = found.records;
        expected.push_back(extra);
        if (appended.damaged != found.damaged || !sameRecords(appended.records, expected))
            fault("appending a record changed how the old lines read for " + host);
    }

    // Removing one host's records.
    const std::set<Name> names = mentionedNames(text);
    for (const auto& [host, port] : names) {
        const kh::Removal removal = kh::removeHost(text, host, port);
        const kh::Removal twice = kh::removeHost(removal.text, host, port);
        if (!twice.removedLines.empty() || twice.text != removal.text)
            fault("a second removal of " + host + " took more");
        for (const kh::Record& r : kh::lookup(removal.text, host, port).records) {
            bool before = false;
            for (const kh::Record& o : kh::lookup(text, host, port).records)
                before = before || (o.keyType == r.keyType && o.key == r.key);
            if (!before)
                fault("removal made a record appear for " + host);
        }
        for (const auto& [other, otherPort] : names) {
            if (otherPort == port && lowered(other) == lowered(host))
                continue;
            const kh::Lookup was = kh::lookup(text, other, otherPort);
            const kh::Lookup now = kh::lookup(removal.text, other, otherPort);
            if (was.damaged != now.damaged || !sameRecords(was.records, now.records))
                fault("removing " + host + " changed the records of " + other);
        }
    }
    return 0;
}
