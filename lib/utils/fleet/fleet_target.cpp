/*
 * Turns a target text into the host, port, user, key files and timeout to connect with.
 * SshConfig::parse checks the configuration text once and keeps the options used here, grouped by
 * Host block in file order; lookup later walks those blocks for one host. parseTargetAddress
 * splits the target text, and resolveAddress merges that split, the lookup result and the local
 * defaults, the earlier source winning. Values are stored as written because % tokens depend on
 * the host being resolved, so a bad token is reported at lookup or resolution, not while parsing.
 * Unusable input ends in a TargetError.
 */
#include "fleet_target.h"

#include <algorithm>
#include <cctype>

#include "port_text.h"

namespace sshclock::fleet {

namespace {

// The cast matters: std::tolower is undefined for a negative value, which a byte from 0x80 up
// becomes where char is signed.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// '\n' is left out because parse already cuts the text there. '\r' is in, so a file with CRLF line
// ends does not leave a '\r' on an unquoted last word.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

// The words of one configuration line: whitespace-separated, "double quotes" group, a word
// starting with # ends the line; the keyword may be followed by '=' instead of a space.
std::vector<std::string> splitLine(std::string_view line, const std::string& where) {
    std::vector<std::string> words;
    std::size_t i = 0;
    const std::size_t n = line.size();
    while (i < n) {
        while (i < n && isSpace(line[i]))
            ++i;
        // Only one '=' directly after the keyword separates; later ones belong to a word. `Port
        // 22`, `Port=22` and `Port = 22` all give the words Port and 22.
        if (i < n && line[i] == '=' && words.size() == 1) {
            ++i; // "Keyword = value"
            while (i < n && isSpace(line[i]))
                ++i;
        }
        // '#' is tested only where a word starts, so key#1 keeps its '#', as does a quoted "#1".
        if (i >= n || line[i] == '#')
            break;
        std::string word;
        bool quoted = false;
        while (i < n && (quoted || !isSpace(line[i]))) {
            const char c = line[i];
            // Quotes may open and close in the middle of a word and are dropped themselves: my"
            // "key is the single word `my key`.
            if (c == '"') {
                quoted = !quoted;
            } else if (c == '=' && !quoted && words.empty()) {
                // The '=' is not consumed here; the next round of the outer loop skips it, once
                // the keyword has been pushed.
                break; // "Keyword=value"
            } else {
                word += c;
            }
            ++i;
        }
        if (quoted)
            throw TargetError(where + ": unterminated quote");
        // Pushed even when empty, so `User ""` still counts as a keyword with one value.
        words.push_back(std::move(word));
    }
    return words;
}

// %h (the host name as looked up) and %% in a HostName.
std::string expandHostName(std::string_view value, std::string_view host,
                           const std::string& where) {
    // For host db1, `%h.example.net` becomes db1.example.net. The result is not scanned again, so
    // a % that comes in with the host name stays as it is.
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '%') {
            out += value[i];
            continue;
        }
        if (i + 1 >= value.size())
            throw TargetError(where + ": a lone % in HostName");
        const char t = value[++i];
        if (t == 'h')
            out += host;
        else if (t == '%')
            out += '%';
        else
            throw TargetError(where + ": HostName token %" + std::string(1, t) +
                              " is not supported (only %h and %%)");
    }
    return out;
}

// Reads t.host, t.port and t.user, so resolveAddress must have filled those before it calls this.
std::string expandIdentity(std::string_view value, const FleetTarget& t, const LocalContext& local,
                           const std::string& label) {
    std::string out;
    std::size_t i = 0;
    // '~' stands for the home directory only alone or before a '/'. In `~bob/key` it is copied
    // literally, as is one further along the path.
    if (value.size() >= 1 && value[0] == '~' && (value.size() == 1 || value[1] == '/')) {
        out = local.home;
        i = 1;
    }
    for (; i < value.size(); ++i) {
        if (value[i] != '%') {
            out += value[i];
            continue;
        }
        // A % at the very end gives '\0', which no case accepts, so it is refused like an unknown
        // token.
        const char tok = i + 1 < value.size() ? value[++i] : '\0';
        switch (tok) {
        case '%':
            out += '%';
            break;
        case 'd':
            out += local.home;
            break;
        case 'h':
            out += t.host;
            break;
        case 'n':
            out += label;
            break;
        case 'p':
            out += std::to_string(t.port);
            break;
        case 'r':
            out += t.user;
            break;
        case 'u':
            out += local.userName;
            break;
        default:
            throw TargetError("IdentityFile " + std::string(value) + ": token %" +
                              std::string(1, tok) +
                              " is not supported (%%, %d, %h, %n, %p, %r, %u are)");
        }
    }
    return out;
}

// Decides whether a whole Host line applies. With `*.lan !db.lan`, web.lan matches and db.lan does
// not, in whichever order the two are written. A line of negated patterns alone never applies,
// because nothing sets `any`.
bool negatedPatternMatches(const std::vector<std::string>& patterns, std::string_view host) {
    bool any = false;
    for (const std::string& p : patterns) {
        if (!p.empty() && p[0] == '!') {
            if (hostPatternMatches(std::string_view(p).substr(1), host))
                return false; // a negated match rules the block out, whatever else matches
        } else if (hostPatternMatches(p, host)) {
            any = true;
        }
    }
    return any;
}

} // namespace

std::optional<int> parsePortText(std::string_view text) {
    if (const std::optional<quint16> port = parsePort(text))
        return int(*port);
    return std::nullopt;
}

// Cuts the user off first, then tells the host forms apart by a leading '[' and the number of
// colons: `bob@[::1]:2222` gives bob, ::1 and 2222, while `::1:22` is all address. The host checks
// come after the split so that they cover every form.
TargetAddress parseTargetAddress(std::string_view text) {
    const std::string quotedText = "\"" + std::string(text) + "\"";
    TargetAddress address;
    std::string_view rest = text;
    // The user ends at the last '@' (a user name may not hold one, but a mistyped text must not
    // turn part of the user into the host).
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
        if (at == 0)
            throw TargetError("target " + quotedText + ": empty user name before @");
        address.user = std::string(rest.substr(0, at));
        rest = rest.substr(at + 1);
    }
    std::string_view portText;
    // Kept apart from portText so that a colon with nothing after it still goes through the port
    // check instead of passing as a target without a port.
    bool hasPort = false;
    if (!rest.empty() && rest[0] == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos)
            throw TargetError("target " + quotedText + ": '[' without ']'");
        address.host = std::string(rest.substr(1, close - 1));
        const std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':')
                throw TargetError("target " + quotedText + ": text after ']' that is no :PORT");
            portText = after.substr(1);
            hasPort = true;
        }
    } else if (std::count(rest.begin(), rest.end(), ':') > 1) {
        address.host = std::string(rest); // a bare IPv6 address: no port can follow
    } else if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
        address.host = std::string(rest.substr(0, colon));
        portText = rest.substr(colon + 1);
        hasPort = true;
    } else {
        address.host = std::string(rest);
    }
    if (address.host.empty())
        throw TargetError("target " + quotedText + ": no host");
    // An option in the targets' place (options come before the action) is no host.
    if (address.host[0] == '-')
        throw TargetError("target " + quotedText +
                          ": not a host name (options go before the action)");
    // The cast keeps bytes from 0x80 up, as in UTF-8 names, from comparing as negative and being
    // taken for control characters.
    for (char c : address.host)
        if (isSpace(c) || c == '\n' || c == '/' || c == '@' || c == '[' || c == ']' ||
            static_cast<unsigned char>(c) < 0x20)
            throw TargetError("target " + quotedText + ": not a host name or address");
    if (hasPort) {
        address.port = parsePortText(portText);
        if (!address.port)
            throw TargetError("target " + quotedText +
                              ": the port must be a number from 1 to 65535");
    }
    return address;
}

bool hostPatternMatches(std::string_view pattern, std::string_view host) {
    // Iterative glob with one back-off point for the latest '*'.
    std::size_t p = 0, h = 0, star = std::string_view::npos, mark = 0;
    auto same = [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) ==
               std::tolower(static_cast<unsigned char>(b));
    };
    // Trace of `*b` against abb: the star first takes nothing, b fails on a, so the star takes a;
    // b then matches the first b, but the pattern ends too early, so the star takes that b as well
    // and the last one matches.
    while (h < host.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || same(pattern[p], host[h]))) {
            ++p;
            ++h;
        } else if (p < pattern.size() && pattern[p] == '*') {
            // Remembering only the latest star is enough: whatever an earlier star could give up
            // or take, the later one can absorb. `mark` is where the text taken by this star ends.
            star = p++;
            mark = h;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            h = ++mark;
        } else {
            return false;
        }
    }
    // The host is used up, so what remains of the pattern may only be stars, each matching
    // nothing: `db*` matches db.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

SshConfig SshConfig::parse(std::string_view text, std::string fileName) {
    SshConfig config;
    config._fileName = fileName;
    // Options before the first Host line apply to every host.
    config._blocks.push_back(Block{{"*"}, {}});
    int lineNo = 0;
    std::size_t pos = 0;
    // `<=` lets the text after the last newline through, even when it is empty. On that last line
    // end is text.size(), so pos passes the size and the loop stops.
    while (pos <= text.size()) {
        const std::size_t end = std::min(text.find('\n', pos), text.size());
        const std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        ++lineNo;
        const std::string where = fileName + " line " + std::to_string(lineNo);
        const std::vector<std::string> words = splitLine(line, where);
        if (words.empty())
            continue;
        const std::string keyword = lower(words[0]);
        if (keyword == "match" || keyword == "include")
            throw TargetError(where + ": " + words[0] +
                              " is not supported here; write the hosts as Host blocks");
        if (keyword == "host") {
            if (words.size() < 2)
                throw TargetError(where + ": Host without a pattern");
            config._blocks.push_back(Block{{words.begin() + 1, words.end()}, {}});
            continue;
        }
        static const char* const kUsed[] = {"hostname", "port", "user", "identityfile",
                                            "connecttimeout"};
        // Skipping comes before the word count check, so keywords that take several values are not
        // refused.
        if (std::find(std::begin(kUsed), std::end(kUsed), keyword) == std::end(kUsed))
            continue; // every other keyword is ssh's business, not ours
        if (words.size() != 2)
            throw TargetError(where + ": " + words[0] + " takes one value");
        const std::string& value = words[1];
        if (keyword == "port" && !parsePortText(value))
            throw TargetError(where + ": Port must be a number from 1 to 65535");
        if (keyword == "connecttimeout") {
            // At most six digits keeps the value within int, so the std::stoi in lookup cannot
            // overflow.
            const bool digits = !value.empty() && value.size() <= 6 &&
                                std::all_of(value.begin(), value.end(),
                                            [](char c) { return c >= '0' && c <= '9'; });
            if (!digits && lower(value) != "none")
                throw TargetError(where + ": ConnectTimeout must be a number of seconds");
        }
        // The `*` block pushed at the start guarantees that back() exists, even for options ahead
        // of any Host line. The line number is stored so that lookup can name it when a HostName
        // token is bad.
        config._blocks.back().options.push_back(Option{keyword, value, lineNo});
    }
    return config;
}

// Patterns are compared with the host as passed in, never with the HostName found on the way. File
// order decides: a `Host *` block with a Port placed above `Host db1` wins over the Port of db1. A
// default-constructed SshConfig has no blocks and yields empty settings.
HostSettings SshConfig::lookup(std::string_view host) const {
    HostSettings s;
    for (const Block& b : _blocks) {
        if (!negatedPatternMatches(b.patterns, host))
            continue;
        for (const Option& o : b.options) {
            const std::string where = _fileName + " line " + std::to_string(o.line);
            if (o.keyword == "hostname" && !s.hostName)
                s.hostName = expandHostName(o.value, host, where);
            else if (o.keyword == "port" && !s.port)
                s.port = parsePortText(o.value);
            else if (o.keyword == "user" && !s.user)
                s.user = o.value;
            else if (o.keyword == "identityfile")
                s.identityFiles.push_back(o.value);
            else if (o.keyword == "connecttimeout" && !s.connectTimeoutSeconds &&
                     lower(o.value) != "none")
                s.connectTimeoutSeconds = std::stoi(o.value);
        }
    }
    return s;
}

// The label is moved into t first, so code below must use t.label, not the parameter.
FleetTarget resolveAddress(std::string label, const TargetAddress& address, const SshConfig& config,
                           const LocalContext& local) {
    const HostSettings s = config.lookup(address.host);
    FleetTarget t;
    t.label = std::move(label);
    t.host = s.hostName.value_or(address.host);
    // For `db1:2222` with Port 2200 configured the result is 2222; for plain `db1` it is 2200, and
    // 22 without a Port option.
    t.port = address.port.value_or(s.port.value_or(22));
    t.user = address.user.value_or(s.user.value_or(local.userName));
    // Reached when the winning source is itself empty, such as `User ""` or an empty local name.
    if (t.user.empty())
        throw TargetError("target \"" + t.label + "\": no user name (give USER@)");
    t.connectTimeoutSeconds = s.connectTimeoutSeconds;
    // Has to stay after host, port and user are set, since the tokens expand from them. File order
    // is kept.
    for (const std::string& f : s.identityFiles)
        t.identityFiles.push_back(expandIdentity(f, t, local, t.label));
    return t;
}

FleetTarget resolveTarget(std::string_view text, const SshConfig& config,
                          const LocalContext& local) {
    return resolveAddress(std::string(text), parseTargetAddress(text), config, local);
}

} // namespace sshclock::fleet
