#include "remote_script.h"

#include <charconv>
#include <cstdio>
#include <stdexcept>

#include "sudo_command.h"

namespace sshclock::clock {

namespace {

constexpr std::string_view kReadingTag = "sshclock=";
constexpr std::string_view kSetTag = "sshclock-set=";
constexpr std::string_view kZoneTag = "sshclock-zone=";
constexpr std::string_view kNtpTag = "sshclock-ntp=";
constexpr std::string_view kHwclockBeginLine = "sshclock-hwclock-begin";
constexpr std::string_view kHwclockEndTag = "sshclock-hwclock-end=";
constexpr std::string_view kEndTag = "sshclock-end=";
constexpr std::string_view kReadyLine = "sshclock-ready";

// The clock value as both tags print it: date's %s, a dot, then %N.
constexpr std::string_view kClockFormat = "%s.%N";

// The variable the password line is read into, one step at a time.
constexpr std::string_view kPasswordVariable = "sshclock_pw";

// The read-back after a set: the ready line, then the reading loop.
std::string readBack() {
    return " && echo " + std::string(kReadyLine) + " && " + readingLoop();
}

// A privileged step: as it is for root; through sudo otherwise, with its own copy of the
// password piped in when there is one (see the top of remote_script.h).
std::string privileged(std::string_view command, Privilege privilege, int& passwordLines) {
    if (!privilege.sudo)
        return std::string(command);
    if (!privilege.password)
        return "sudo -S -p \"\" " + std::string(command);
    ++passwordLines;
    const std::string var(kPasswordVariable);
    // A missing line leaves the variable empty: sudo then meets the end of its input at once,
    // as it would with no password at all.
    return "{ IFS= read -r " + var + "; printf %s \"$" + var + "\" | sudo -S -p \"\" " +
           std::string(command) + "; }";
}

std::string hwclockStep(Privilege privilege, int& passwordLines) {
    return "{ echo " + std::string(kHwclockBeginLine) + "; " +
           privileged("hwclock --systohc 2>&1", privilege, passwordLines) + "; echo " +
           std::string(kHwclockEndTag) + "$?; }";
}

// BODY, then the end line with BODY's status, which is also the script's.
std::string finished(const std::string& body) {
    return body + "; s=$?; echo " + std::string(kEndTag) + "$s; exit $s";
}

std::string_view trimmed(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

bool allDigits(std::string_view s) {
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

std::optional<std::int64_t> toInt64(std::string_view s) {
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return v;
}

// seconds * 1e9 + nanos without overflow.
std::optional<std::int64_t> instant(std::int64_t seconds, std::int64_t nanos) {
    if (seconds > (INT64_MAX - kNsPerSecond) / kNsPerSecond ||
        seconds < (INT64_MIN + kNsPerSecond) / kNsPerSecond)
        return std::nullopt;
    return seconds * kNsPerSecond + nanos;
}

// The value of a clock tag: "S.NNNNNNNNN" (to the nanosecond); "S.%N", "S.", "S%N" or a short
// "S" (to the second); a long "SNNNNNNNNN" (a caller's own `%s%N`, to the nanosecond). S may
// carry a "-" (before 1970: the seconds floored, the nanoseconds counted up from them).
bool readClockValue(std::string_view v, TaggedLine& out) {
    std::string_view sign;
    if (!v.empty() && v.front() == '-') {
        sign = v.substr(0, 1);
        v.remove_prefix(1);
    }
    std::size_t digits = 0;
    while (digits < v.size() && v[digits] >= '0' && v[digits] <= '9')
        ++digits;
    if (digits == 0 || digits > 19)
        return false;
    const std::string_view whole = v.substr(0, digits);
    const std::string_view rest = v.substr(digits);
    std::string_view secondsText = whole;
    std::int64_t nanos = 0;
    bool coarse = false;
    if (rest.size() == 10 && rest.front() == '.' && allDigits(rest.substr(1))) {
        nanos = *toInt64(rest.substr(1));
    } else if (rest == ".%N" || rest == "." || rest == "%N") {
        coarse = true;
    } else if (rest.empty() && digits <= 12) {
        coarse = true;
    } else if (rest.empty()) {
        secondsText = whole.substr(0, digits - 9);
        nanos = *toInt64(whole.substr(digits - 9));
    } else {
        return false;
    }
    const auto seconds = toInt64(std::string(sign) + std::string(secondsText));
    if (!seconds)
        return false;
    const auto ns = instant(*seconds, nanos);
    if (!ns)
        return false;
    out.ns = *ns;
    out.secondsOnly = coarse;
    return true;
}

std::optional<int> readStatus(std::string_view v) {
    if (!allDigits(v) || v.size() > 3)
        return std::nullopt;
    return int(*toInt64(v));
}

} // namespace

std::string shellWrapped(std::string_view script) {
    for (char c : script)
        if (c == '\'' || c == '\\' || c == '!' || c == '\n' || c == '\r')
            throw std::invalid_argument("a remote script may not hold ', \\, ! or a line end");
    // stderr joins stdout before the first step. sshd carries the two as separate streams,
    // and nothing orders one against the other on the way: a line that a program writes in
    // pieces (sudo writes its name, then its message) could arrive with the next step's end
    // line between its pieces. In one pipe every write keeps its place.
    return "exec /bin/sh -c 'exec 2>&1; " + std::string(script) + "'";
}

std::string clockReadingStep() {
    return "date +" + std::string(kReadingTag) + std::string(kClockFormat);
}

std::string readingLoop() {
    // Only a line of the fixed "rN" form is ever printed back, as the tag.
    const std::string tagged =
        "date \"+" + std::string(kReadingTag) + std::string(kClockFormat) + " $n\"";
    // "pN" asks for the same two readings written at once (one packet back instead of two):
    // the command substitution holds the first until the second is taken, then one echo.
    return "while read -r n; do case $n in r[0-9]|r[0-9][0-9]) " + tagged + "; " + tagged +
           ";; p[0-9]|p[0-9][0-9]) n=r${n#p}; t=$(" + tagged + "; " + tagged +
           "); echo \"$t\";; esac; done && " + clockReadingStep();
}

std::string readRequestLine(int n, bool together) {
    return (together ? "p" : "r") + std::to_string(n) + "\n";
}

RemoteScript probeScript() {
    // The reading loop first: the readings are the only timing-sensitive part, and a scheduler
    // of many servers lets only a few read at once (from the first request line to the last
    // tagged reading); the zone and timedatectl (a D-Bus call, tens of ms) come after, outside
    // that. The status is the loop's, as before.
    const std::string body = readingLoop() + "; s=$?; date +" + std::string(kZoneTag) +
                             "%z; echo " + std::string(kNtpTag) +
                             "$(timedatectl show -p NTP --value 2>/dev/null); echo " +
                             std::string(kEndTag) + "$s; exit $s";
    return {shellWrapped(body), 0};
}

RemoteScript setNowScript(std::int64_t offsetNs, bool secondsOnly, Privilege privilege,
                          bool hwclock) {
    RemoteScript out;
    const std::string shows = " +" + std::string(kSetTag) + std::string(kClockFormat);
    std::string body;
    if (!secondsOnly) {
        // Moves the server's clock by −θ.
        body = privileged("date -s \"" + signedSecondsText(-offsetNs) + " seconds\"" + shows,
                          privilege, out.passwordLines);
    } else {
        // −θ = whole + part, part in [0, 1 s). When the server's second starts (its clock at
        // S.000), this computer's clock reads S + whole + part; after (1 s − part) more it is
        // on the whole second S + whole + 1, and that is what gets set then.
        std::int64_t whole = -offsetNs / kNsPerSecond;
        std::int64_t part = -offsetNs - whole * kNsPerSecond;
        if (part < 0) {
            part += kNsPerSecond;
            --whole;
        }
        const std::int64_t waitMs = part == 0 ? 0 : (kNsPerSecond - part + kNsPerMs / 2) / kNsPerMs;
        const std::int64_t step = whole + (part == 0 ? 1 : 2);
        body = "t=$(date +%s) && while [ \"$(date +%s)\" = \"$t\" ]; do :; done";
        if (waitMs > 0 && waitMs < 1000) {
            char wait[16];
            std::snprintf(wait, sizeof wait, "0.%03lld", static_cast<long long>(waitMs));
            body += " && { sleep " + std::string(wait) + " || :; }";
        }
        body += " && " + privileged("date -u -s @$((t " + std::string(step < 0 ? "- " : "+ ") +
                                        std::to_string(step < 0 ? -step : step) + "))" + shows,
                                    privilege, out.passwordLines);
    }
    if (hwclock)
        body += " && " + hwclockStep(privilege, out.passwordLines);
    body += readBack();
    out.command = shellWrapped(finished(body));
    return out;
}

std::string setTextFor(const CivilDateTime& value, bool secondsOnly) {
    std::string text = formatDateTimeText(value);
    if (secondsOnly)
        text = text.substr(0, text.find('.'));
    return text;
}

RemoteScript setTextScript(const CivilDateTime& value, bool secondsOnly, Privilege privilege,
                           bool hwclock) {
    RemoteScript out;
    std::string body = privileged("date -s \"" + setTextFor(value, secondsOnly) + "\" +" +
                                      std::string(kSetTag) + std::string(kClockFormat),
                                  privilege, out.passwordLines);
    if (hwclock)
        body += " && " + hwclockStep(privilege, out.passwordLines);
    body += readBack();
    out.command = shellWrapped(finished(body));
    return out;
}

RemoteScript homeSetCommand(std::string_view dateCommand, Privilege privilege, bool hwclock) {
    RemoteScript out;
    if (!hwclock) {
        if (!privilege.sudo)
            return {std::string(dateCommand), 0};
        return {std::string(kSudoPrefix) + std::string(dateCommand), privilege.password ? 1 : 0};
    }
    std::string body = privileged(dateCommand, privilege, out.passwordLines);
    body += " && " + hwclockStep(privilege, out.passwordLines);
    out.command = shellWrapped(finished(body));
    return out;
}

TaggedLine recogniseLine(std::string_view text) {
    const std::string_view t = trimmed(text);
    TaggedLine out;
    const auto after = [&](std::string_view tag) -> std::optional<std::string_view> {
        if (t.substr(0, tag.size()) != tag)
            return std::nullopt;
        return t.substr(tag.size());
    };
    if (auto v = after(kReadingTag)) {
        // A loop's reading carries " rN" (N = 1..99) after the value.
        std::string_view value = *v;
        int line = 0;
        if (const std::size_t sp = value.find(' '); sp != std::string_view::npos) {
            const std::string_view tag = value.substr(sp + 1);
            if (tag.size() < 2 || tag.size() > 3 || tag[0] != 'r' || !allDigits(tag.substr(1)) ||
                tag.substr(1) == "0" || tag[1] == '0')
                return out;
            line = int(*toInt64(tag.substr(1)));
            value = value.substr(0, sp);
        }
        if (readClockValue(value, out)) {
            out.kind = TaggedLine::Kind::Reading;
            out.line = line;
        }
        return out;
    }
    if (t == kReadyLine) {
        out.kind = TaggedLine::Kind::Ready;
        return out;
    }
    if (auto v = after(kSetTag)) {
        if (readClockValue(*v, out))
            out.kind = TaggedLine::Kind::SetInstant;
        return out;
    }
    if (auto v = after(kZoneTag)) {
        out.kind = TaggedLine::Kind::Zone;
        // "+0800" / "-0330" only: "CET", "+05:45" or a "%z" left as it is say nothing sure.
        if (v->size() == 5 && ((*v)[0] == '+' || (*v)[0] == '-') && allDigits(v->substr(1))) {
            const int hh = ((*v)[1] - '0') * 10 + ((*v)[2] - '0');
            const int mm = ((*v)[3] - '0') * 10 + ((*v)[4] - '0');
            if (hh <= 23 && mm <= 59) {
                out.zone = std::string(*v);
                out.zoneOffsetSeconds = ((*v)[0] == '-' ? -1 : 1) * (hh * 3600 + mm * 60);
            }
        }
        return out;
    }
    if (auto v = after(kNtpTag)) {
        out.kind = TaggedLine::Kind::Ntp;
        if (*v == "yes" || *v == "no")
            out.ntp = *v == "yes";
        return out;
    }
    if (t == kHwclockBeginLine) {
        out.kind = TaggedLine::Kind::HwclockBegin;
        return out;
    }
    if (auto v = after(kHwclockEndTag)) {
        out.kind = TaggedLine::Kind::HwclockEnd;
        out.status = readStatus(*v);
        return out;
    }
    if (auto v = after(kEndTag)) {
        out.kind = TaggedLine::Kind::End;
        out.status = readStatus(*v);
        return out;
    }
    return out;
}

ProbeOutput parseProbeOutput(const std::vector<StampedLine>& lines) {
    ProbeOutput out;
    bool inHwclock = false;
    for (const StampedLine& line : lines) {
        const TaggedLine tag = recogniseLine(line.text);
        using K = TaggedLine::Kind;
        if (inHwclock) {
            if (tag.kind == K::HwclockEnd) {
                inHwclock = false;
                out.hwclockStatus = tag.status;
            } else {
                out.hwclockLines.push_back(line.text);
            }
            continue;
        }
        switch (tag.kind) {
        case K::Reading:
            out.readings.push_back({tag.ns, line.arrivalNs, tag.line});
            out.secondsOnly = out.secondsOnly || tag.secondsOnly;
            break;
        case K::SetInstant:
            if (!out.setInstant) {
                out.setInstant = Reading{tag.ns, line.arrivalNs};
                out.setSecondsOnly = tag.secondsOnly;
            }
            break;
        case K::Zone:
            if (tag.zone) {
                out.zone = tag.zone;
                out.zoneOffsetSeconds = tag.zoneOffsetSeconds;
            }
            break;
        case K::Ntp:
            out.ntp = tag.ntp;
            break;
        case K::Ready:
            if (!out.readyArrivalNs)
                out.readyArrivalNs = line.arrivalNs;
            break;
        case K::HwclockBegin:
            inHwclock = true;
            out.hwclockBegan = true;
            break;
        case K::End:
            out.endSeen = true;
            out.endStatus = tag.status;
            break;
        case K::HwclockEnd:
        case K::Other:
            out.otherLines.push_back({std::string(trimmed(line.text)), line.arrivalNs});
            break;
        }
    }
    return out;
}

bool endLineSeen(const std::vector<std::string>& lines) {
    for (const std::string& line : lines)
        if (recogniseLine(line).kind == TaggedLine::Kind::End)
            return true;
    return false;
}

} // namespace sshclock::clock
