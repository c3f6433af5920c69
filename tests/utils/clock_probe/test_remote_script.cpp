// The composer of every clock command and the one reader of their output: what each command
// says, that every login shell hands it to /bin/sh unchanged, and what each output line means.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <sys/wait.h>

#include "remote_script.h"

namespace sshclock::clock {
namespace {

constexpr std::int64_t kS = kNsPerSecond;

// Every command shape the probe, the sets and the home screen send.
std::vector<std::pair<std::string, RemoteScript>> composedCommands() {
    const Privilege sudo{true, true};
    const Privilege root{false, false};
    return {
        {"probe", probeScript()},
        {"now", setNowScript(300'123'456'789LL, false, root, false)},
        {"now sudo hwclock", setNowScript(-3'600'000'000'001LL, false, sudo, true)},
        {"now seconds-only", setNowScript(-300'250'000'000LL, true, sudo, false)},
        {"text sudo hwclock", setTextScript({2027, 7, 1, 12, 0, 0, 500'000}, false, sudo, true)},
        {"text seconds-only", setTextScript({2027, 7, 1, 12, 0, 0, 500'000}, true, root, false)},
        {"home hwclock", homeSetCommand(R"(date -s "2024-03-05 08:30:00.000")", sudo, true)},
    };
}

TEST(RemoteScript, EveryCommandIsOneShLineInTheWrapper) {
    for (const auto& [name, s] : composedCommands()) {
        const std::string& c = s.command;
        // stderr into stdout first: sshd's two streams are not ordered against each other.
        const std::string head = "exec /bin/sh -c 'exec 2>&1; ";
        ASSERT_EQ(c.substr(0, head.size()), head) << name;
        ASSERT_EQ(c.back(), '\'') << name;
        const std::string body = c.substr(head.size(), c.size() - head.size() - 1);
        EXPECT_EQ(body.find_first_of("'\\!\n\r"), std::string::npos) << name << ": " << body;
        // Its last step says the script ran to its end, and with what status (the status of
        // the step that sets or reads, kept in s right after it).
        const std::string end = "; echo sshclock-end=$s; exit $s";
        EXPECT_TRUE(body.ends_with(end)) << name << ": " << body;
        EXPECT_NE(body.find("; s=$?; "), std::string::npos) << name;
    }
    for (const char* bad : {"echo it's", "echo a\\b", "echo hi!", "echo a\necho b"})
        EXPECT_THROW(shellWrapped(bad), std::invalid_argument) << bad;
}

TEST(RemoteScript, TheCommandsSayWhatTheyDo) {
    const std::string loop = "while read -r n; do case $n in r[0-9]|r[0-9][0-9]) date "
                             "\"+sshclock=%s.%N $n\"; date \"+sshclock=%s.%N $n\";; "
                             "p[0-9]|p[0-9][0-9]) n=r${n#p}; t=$(date \"+sshclock=%s.%N $n\"; "
                             "date \"+sshclock=%s.%N $n\"); echo \"$t\";; esac; done && "
                             "date +sshclock=%s.%N";
    EXPECT_EQ(readingLoop(), loop);
    EXPECT_EQ(readRequestLine(3), "r3\n");
    EXPECT_EQ(readRequestLine(3, true), "p3\n");
    EXPECT_EQ(probeScript().command,
              "exec /bin/sh -c 'exec 2>&1; " + loop +
                  "; s=$?; date +sshclock-zone=%z; echo sshclock-ntp=$(timedatectl show -p "
                  "NTP --value 2>/dev/null); echo sshclock-end=$s; exit $s'");
    // Relative to the server's clock, through sudo with its own password line; the hardware
    // clock through sudo again with a second line; only then the ready line and the reading
    // loop, so that no request line can be taken for a password line.
    const RemoteScript now = setNowScript(-300'123'000'000, false, {true, true}, true);
    EXPECT_EQ(now.passwordLines, 2);
    EXPECT_EQ(now.command,
              "exec /bin/sh -c 'exec 2>&1; { IFS= read -r sshclock_pw; printf %s \"$sshclock_pw\" "
              "| sudo -S "
              "-p \"\" date -s \"+300.123000000 seconds\" +sshclock-set=%s.%N; } && { echo "
              "sshclock-hwclock-begin; { IFS= read -r sshclock_pw; printf %s \"$sshclock_pw\" | "
              "sudo -S -p \"\" hwclock --systohc 2>&1; }; echo sshclock-hwclock-end=$?; } && echo "
              "sshclock-ready && " +
                  loop + "; s=$?; echo sshclock-end=$s; exit $s'");
    EXPECT_EQ(setNowScript(0, false, {false, false}, false).passwordLines, 0);
    // A seconds-only date gets whole seconds: the text without its fraction.
    EXPECT_NE(setTextScript({2027, 1, 1, 0, 0, 0, 250'000}, true, {}, false)
                  .command.find("date -s \"2027-01-01 00:00:00\" +sshclock-set="),
              std::string::npos);
    EXPECT_EQ(setTextFor({2027, 1, 1, 0, 0, 0, 250'000}, false), "2027-01-01 00:00:00.250");
    // The home screen's plain commands stay as they were.
    EXPECT_EQ(homeSetCommand(R"(date -s "X")", {false, false}, false).command, R"(date -s "X")");
    const RemoteScript homeSudo = homeSetCommand(R"(date -s "X")", {true, true}, false);
    EXPECT_EQ(homeSudo.command, R"(sudo -S -p '' date -s "X")");
    EXPECT_EQ(homeSudo.passwordLines, 1);
}

// The seconds-only set to now: wait for the server's second to start, then for the part of a
// second that puts this computer's clock (server − θ) on a whole second, and set that.
TEST(RemoteScript, SecondsOnlyNowWaitsForTheWholeSecondOfThisComputer) {
    const struct {
        std::int64_t offsetNs;
        const char* wait; // nullptr: none
        const char* set;
    } cases[] = {
        // θ = −300.25 s: at the server's S.000 this computer is at S + 300.25; 0.75 s later
        // it is on S + 301.
        {-300'250'000'000LL, "sleep 0.750", "@$((t + 302))"},
        // θ = +2 s exactly: at S.000 this computer is at S − 2, already whole.
        {2 * kS, nullptr, "@$((t - 1))"},
        // θ = +0.4 s: at S.000 this computer is at S − 0.4; 0.4 s later at S.
        {400'000'000LL, "sleep 0.400", "@$((t + 1))"},
    };
    for (const auto& c : cases) {
        const std::string s = setNowScript(c.offsetNs, true, {false, false}, false).command;
        EXPECT_NE(s.find("t=$(date +%s) && while [ \"$(date +%s)\" = \"$t\" ]; do :; done"),
                  std::string::npos)
            << s;
        EXPECT_EQ(s.find("sleep") != std::string::npos, c.wait != nullptr) << s;
        if (c.wait) {
            EXPECT_NE(s.find(c.wait), std::string::npos) << s;
        }
        EXPECT_NE(s.find(std::string("date -u -s ") + c.set + " +sshclock-set=%s.%N"),
                  std::string::npos)
            << s;
    }
}

// sshd runs the command through the login user's shell. Each of them must hand the script to
// /bin/sh byte for byte: the script prints its own command line from /proc.
TEST(RemoteScript, EveryLoginShellHandsTheScriptToShUnchanged) {
    for (const char* shell :
         {"/bin/sh", "/bin/bash", "/bin/dash", "/usr/bin/fish", "/bin/tcsh", "/bin/zsh"}) {
        if (access(shell, X_OK) != 0) {
            ADD_FAILURE() << shell << " is missing: scripts/install-deps.sh --test installs it";
            continue;
        }
        for (const auto& [name, s] : composedCommands()) {
            const std::string head = "exec /bin/sh -c 'exec 2>&1; ";
            const std::string body =
                s.command.substr(head.size(), s.command.size() - head.size() - 1);
            const std::string show = "xargs -0 printf [%s] </proc/$$/cmdline; exit 0; ";
            const std::string command = shellWrapped(show + body);
            // The command goes to the shell as one argument, as sshd gives it.
            const std::string quoted = [&] {
                std::string q = "'";
                for (char c : command)
                    q += c == '\'' ? std::string("'\\''") : std::string(1, c);
                return q + "'";
            }();
            const std::string run = std::string("env HOME=/nonexistent ") + shell + " -c " +
                                    quoted + " 2>&1 </dev/null";
            FILE* p = popen(run.c_str(), "r");
            ASSERT_NE(p, nullptr);
            std::string out;
            std::array<char, 4096> buf{};
            while (std::size_t n = fread(buf.data(), 1, buf.size(), p))
                out.append(buf.data(), n);
            const int status = pclose(p);
            EXPECT_EQ(out, "[/bin/sh][-c][exec 2>&1; " + show + body + "]")
                << shell << ", " << name;
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shell << ", " << name;
        }
    }
}

TEST(TaggedLines, EachFormIsRecognisedAndNothingElse) {
    using K = TaggedLine::Kind;
    const struct {
        const char* line;
        K kind;
        std::int64_t ns;
        bool secondsOnly;
    } cases[] = {
        {"sshclock=1700000000.123456789", K::Reading, 1700000000123456789LL, false},
        {"  sshclock=1700000000.123456789\r", K::Reading, 1700000000123456789LL, false},
        // Dates without %N: glibc keeps the conversion, musl stops at it.
        {"sshclock=1700000000.%N", K::Reading, 1700000000 * kS, true},
        {"sshclock=1700000000.", K::Reading, 1700000000 * kS, true},
        // A caller's own `%s%N`.
        {"sshclock=1700000000%N", K::Reading, 1700000000 * kS, true},
        {"sshclock=1700000000", K::Reading, 1700000000 * kS, true},
        {"sshclock=1700000000123456789", K::Reading, 1700000000123456789LL, false},
        // Near and before 1970: the seconds floored, the nanoseconds counted up from them.
        {"sshclock=5.000000001", K::Reading, 5 * kS + 1, false},
        {"sshclock=0.250000000", K::Reading, 250'000'000, false},
        {"sshclock=-5.877000000", K::Reading, -5 * kS + 877'000'000, false},
        {"sshclock=-1.", K::Reading, -kS, true},
        {"sshclock-set=1814529600.000000000", K::SetInstant, 1814529600 * kS, false},
        {"sshclock-set=1814529600.%N", K::SetInstant, 1814529600 * kS, true},
        // Not ours: banners, a bare number from .bashrc, broken or foreign values.
        {"3", K::Other, 0, false},
        {"1700000000123456789", K::Other, 0, false},
        {"Welcome to the server", K::Other, 0, false},
        {"echo sshclock=1700000000.123456789", K::Other, 0, false},
        {"sshclock=", K::Other, 0, false},
        {"sshclock=12abc", K::Other, 0, false},
        {"sshclock=1700000000.12345", K::Other, 0, false},
        {"sshclock=99999999999999999999.000000000", K::Other, 0, false},
        {"sshclock=--5.000000000", K::Other, 0, false},
    };
    for (const auto& c : cases) {
        const TaggedLine t = recogniseLine(c.line);
        EXPECT_EQ(t.kind, c.kind) << c.line;
        if (c.kind != K::Other) {
            EXPECT_EQ(t.ns, c.ns) << c.line;
            EXPECT_EQ(t.secondsOnly, c.secondsOnly) << c.line;
        }
    }
}

// The loop run for real (sh and this machine's date, which is only read): each request line is
// answered by two readings tagged with it, any other line (a password line no step took) by
// nothing, and the end of the input by one untagged reading.
TEST(RemoteScript, TheReadingLoopAnswersOnlyRequestLines) {
    const std::string run =
        "printf \"r1\\nnot-a-request\\nr0x\\np3\\np3x\\nr2\\n\" | /bin/sh -c '" + readingLoop() +
        "; echo sshclock-end=$?'";
    FILE* p = popen(run.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    std::array<char, 4096> buf{};
    while (std::size_t n = fread(buf.data(), 1, buf.size(), p))
        out.append(buf.data(), n);
    pclose(p);
    std::vector<StampedLine> lines;
    std::size_t at = 0;
    for (std::size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back({out.substr(at, nl - at), 0});
    const ProbeOutput parsed = parseProbeOutput(lines);
    ASSERT_EQ(parsed.readings.size(), 7u) << out;
    // "p3" is answered like "r3", its two readings written together.
    const int expected[] = {1, 1, 3, 3, 2, 2, 0};
    for (std::size_t i = 0; i < 7; ++i)
        EXPECT_EQ(parsed.readings[i].line, expected[i]) << out;
    EXPECT_LT(parsed.readings[2].serverNs, parsed.readings[3].serverNs) << out;
    EXPECT_FALSE(parsed.secondsOnly);
    EXPECT_TRUE(parsed.otherLines.empty()) << out;
    EXPECT_EQ(parsed.endStatus, 0);
}

TEST(TaggedLines, LoopReadingsCarryTheirRequestLine) {
    using K = TaggedLine::Kind;
    const struct {
        const char* line;
        K kind;
        int request;
        bool secondsOnly;
    } cases[] = {
        {"sshclock=1700000000.123456789 r3", K::Reading, 3, false},
        {"sshclock=1700000000.123456789 r99", K::Reading, 99, false},
        // Dates without %N: glibc keeps the conversion, musl stops at it.
        {"sshclock=1700000000.%N r12", K::Reading, 12, true},
        {"sshclock=1700000000. r1", K::Reading, 1, true},
        {"sshclock-ready", K::Ready, 0, false},
        // Only the "rN" form the client sends is a tag.
        {"sshclock=1700000000.123456789 r0", K::Other, 0, false},
        {"sshclock=1700000000.123456789 r100", K::Other, 0, false},
        {"sshclock=1700000000.123456789 x3", K::Other, 0, false},
        {"sshclock=1700000000.123456789 r", K::Other, 0, false},
        {"sshclock=17000x r1", K::Other, 0, false},
        {"sshclock-ready now", K::Other, 0, false},
    };
    for (const auto& c : cases) {
        const TaggedLine t = recogniseLine(c.line);
        EXPECT_EQ(t.kind, c.kind) << c.line;
        EXPECT_EQ(t.line, c.request) << c.line;
        if (c.kind == K::Reading) {
            EXPECT_EQ(t.ns / kS, 1'700'000'000) << c.line;
            EXPECT_EQ(t.secondsOnly, c.secondsOnly) << c.line;
        }
    }
    const ProbeOutput out = parseProbeOutput(
        {{"sshclock-ready", 1}, {"sshclock=1700000000.123456789 r3", 2}, {"sshclock=5.", 3}});
    EXPECT_EQ(out.readyArrivalNs, 1);
    ASSERT_EQ(out.readings.size(), 2u);
    EXPECT_EQ(out.readings[0].line, 3);
    EXPECT_EQ(out.readings[0].arrivalNs, 2);
    EXPECT_TRUE(out.secondsOnly);
}

TEST(TaggedLines, ZoneNtpAndStatusLines) {
    using K = TaggedLine::Kind;
    EXPECT_EQ(recogniseLine("sshclock-zone=+0800").zone, std::optional<std::string>("+0800"));
    EXPECT_EQ(recogniseLine("sshclock-zone=-0330").zoneOffsetSeconds, -(3 * 3600 + 30 * 60));
    // A zone that is not +HHMM is unknown, not +0000.
    for (const char* unknown : {"sshclock-zone=CET", "sshclock-zone=+05:45", "sshclock-zone=%z",
                                "sshclock-zone=", "sshclock-zone=+2400", "sshclock-zone=+0860"}) {
        const TaggedLine t = recogniseLine(unknown);
        EXPECT_EQ(t.kind, K::Zone) << unknown;
        EXPECT_EQ(t.zone, std::nullopt) << unknown;
    }
    EXPECT_EQ(recogniseLine("sshclock-ntp=yes").ntp, std::optional<bool>(true));
    EXPECT_EQ(recogniseLine("sshclock-ntp=no").ntp, std::optional<bool>(false));
    EXPECT_EQ(recogniseLine("sshclock-ntp=").ntp, std::nullopt);
    EXPECT_EQ(recogniseLine("sshclock-ntp=Failed to connect to bus").ntp, std::nullopt);
    EXPECT_EQ(recogniseLine("sshclock-end=0").kind, K::End);
    EXPECT_EQ(recogniseLine("sshclock-end=127").status, std::optional<int>(127));
    EXPECT_EQ(recogniseLine("sshclock-end=").status, std::nullopt);
    EXPECT_EQ(recogniseLine("sshclock-hwclock-begin").kind, K::HwclockBegin);
    EXPECT_EQ(recogniseLine("sshclock-hwclock-end=1").status, std::optional<int>(1));
}

std::vector<StampedLine> stamped(std::initializer_list<std::pair<const char*, std::int64_t>> l) {
    std::vector<StampedLine> out;
    for (const auto& [text, at] : l)
        out.push_back({text, at});
    return out;
}

// A login shell's noise around the script's own lines changes nothing of what is read.
TEST(ProbeOutput, DotfileNoiseIsSetAsideAndTheTaggedLinesRead) {
    const ProbeOutput p = parseProbeOutput(stamped({
        {"Welcome to host-7, managed by ops", 1},
        {"3", 2},
        {"sshclock-zone=+0800", 3},
        {"sshclock-ntp=yes", 4},
        {"sshclock=1700000000.123456789", 5},
        {"1700000000", 6},
        {"sshclock=1700000000.223456789", 7},
        {"sshclock-end=0", 8},
    }));
    ASSERT_TRUE(p.zone);
    EXPECT_EQ(*p.zone, "+0800");
    EXPECT_EQ(p.zoneOffsetSeconds, 8 * 3600);
    EXPECT_EQ(p.ntp, std::optional<bool>(true));
    ASSERT_EQ(p.readings.size(), 2u);
    EXPECT_EQ(p.readings[0].serverNs, 1700000000123456789LL);
    EXPECT_EQ(p.readings[1].arrivalNs, 7);
    EXPECT_FALSE(p.secondsOnly);
    EXPECT_TRUE(p.endSeen);
    EXPECT_EQ(p.endStatus, 0);
    ASSERT_EQ(p.otherLines.size(), 3u);
    EXPECT_EQ(p.otherLines[0].text, "Welcome to host-7, managed by ops");
}

TEST(ProbeOutput, SetLineHwclockLinesAndNoEnd) {
    const ProbeOutput p = parseProbeOutput(stamped({
        {"sshclock-set=1814529600.%N", 1},
        {"sshclock=1814529600.%N", 2},
        {"sshclock-hwclock-begin", 3},
        {"sudo: a password is required", 4},
        {"sshclock-hwclock-end=1", 5},
    }));
    ASSERT_TRUE(p.setInstant);
    EXPECT_EQ(p.setInstant->serverNs, 1814529600 * kS);
    EXPECT_EQ(p.setInstant->arrivalNs, 1);
    EXPECT_TRUE(p.setSecondsOnly);
    EXPECT_TRUE(p.secondsOnly);
    EXPECT_TRUE(p.hwclockBegan);
    EXPECT_EQ(p.hwclockStatus, 1);
    EXPECT_EQ(p.hwclockLines, std::vector<std::string>{"sudo: a password is required"});
    EXPECT_TRUE(p.otherLines.empty());
    EXPECT_FALSE(p.endSeen);
    EXPECT_FALSE(endLineSeen({"sshclock=1.000000000", "fish: Unknown command"}));
    EXPECT_TRUE(endLineSeen({"x", "sshclock-end=0"}));
}

} // namespace
} // namespace sshclock::clock
