// Arbitrary known_hosts text through the parser and formatter. For every host name the text
// mentions (a pattern stands for a name it matches), and one it does not:
//  - lookup never fails, and each record (plain or revoked) it gives has the type its blob
//    names; the lines it reports are in file order and damage is reported with a line;
//  - the name in other case reads the same (names compare without regard to case);
//  - the records written out again with appendRecord read back as the same records, and so do
//    they written with the hashed host field;
//  - appending a record to the text finds exactly the old records plus the new one, with the
//    same verdict on damage (appending never changes how the old lines read), and a key that
//    was new is known once appended;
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
            // A pattern stands for one name it matches: '!' dropped, '*' and '?' filled in.
            std::string name(host);
            if (!name.empty() && name.front() == '!')
                name.erase(0, 1);
            for (char& c : name)
                if (c == '*' || c == '?')
                    c = 'x';
            names.emplace(std::move(name), port);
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

// Same records apart from where they were read; the host text too unless ignoreHost.
bool sameRecords(const std::vector<kh::Record>& a, const std::vector<kh::Record>& b,
                 bool ignoreHost = false) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if ((!ignoreHost && a[i].host != b[i].host) || a[i].port != b[i].port ||
            a[i].keyType != b[i].keyType || a[i].key != b[i].key)
            return false;
    return true;
}

std::string otherCase(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    return s;
}

void checkReport(const kh::Lookup& found, const std::string& host, std::uint16_t port) {
    for (const auto* list : {&found.records, &found.revoked}) {
        for (const kh::Record& r : *list) {
            if (r.host != host || r.port != port)
                fault("record for another host");
            if (kh::keyTypeOf(r.key) != r.keyType)
                fault("record whose blob names another type");
            if (kh::base64Decode(kh::base64Encode(r.key)) != r.key)
                fault("base64 round trip");
        }
    }
    bool damaged = false;
    std::size_t last = 0;
    for (const kh::LineMatch& m : found.lines) {
        if (m.line <= last)
            fault("lines out of order");
        last = m.line;
        damaged = damaged || m.damaged;
    }
    if (damaged != found.damaged)
        fault("damage without a damaged line");
    if (found.records.size() + found.revoked.size() > found.lines.size())
        fault("more records than lines");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 16 * 1024)
        return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto& [host, port] : mentionedNames(text)) {
        const kh::Lookup found = kh::lookup(text, host, port);
        checkReport(found, host, port);
        if (!kh::isRecordableHost(host)) {
            if (!found.lines.empty())
                fault("a host text that cannot be recorded names something");
            continue;
        }

        const kh::Lookup cased = kh::lookup(text, otherCase(host), port);
        if (cased.damaged != found.damaged || cased.lines.size() != found.lines.size() ||
            !sameRecords(cased.records, found.records, true) ||
            !sameRecords(cased.revoked, found.revoked, true))
            fault("the name in other case reads differently for " + host);

        // What was read, written out again, reads back the same, plain or hashed.
        std::string rewritten, hashed;
        for (const kh::Record& r : found.records) {
            rewritten = kh::appendRecord(rewritten, r);
            hashed += kh::hashedHostField(host, port, ssh::Bytes(20, std::uint8_t(r.line))) + " " +
                      r.keyType + " " + kh::base64Encode(r.key) + "\n";
        }
        for (const std::string& form : {rewritten, hashed}) {
            const kh::Lookup again = kh::lookup(form, host, port);
            if (again.damaged || !sameRecords(again.records, found.records))
                fault("parse -> format -> parse differs for " + host);
        }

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

        // A new key, once appended, is known; a refusal stays a refusal.
        const kh::KeyStatus before = kh::checkKey(found, extra.key).status;
        const kh::KeyStatus after = kh::checkKey(appended, extra.key).status;
        if (before == kh::KeyStatus::New && after != kh::KeyStatus::Known)
            fault("an appended record does not vouch for its key for " + host);
        if ((before == kh::KeyStatus::Revoked || before == kh::KeyStatus::Damaged) &&
            after != before)
            fault("appending a record lifted a refusal for " + host);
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
