// A set's script through sudo, run for real in /bin/sh with stand-ins for sudo, date and
// hwclock: its password lines and the read-back's request lines ("r1", "r2", …) share one
// standard input. Each privileged step takes exactly one line and the reading loop only the
// lines after them, so a password that reads "r1" is never answered as a request, and a
// request line is never handed to sudo, even when the input arrives all at once.
// And what sudo prints when it refuses reaches the script's one output stream whole.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "clock_probe.h"
#include "remote_script.h"

namespace sshclock {
namespace {

using namespace clock;

struct StandIns {
    std::string dir;

    StandIns() {
        char tmpl[] = "/tmp/sshclock-sudo-loop-XXXXXX";
        dir = mkdtemp(tmpl);
        // sudo -S -p "" CMD…: records the password it was piped (no line end), runs CMD.
        write("sudo", "IFS= read -r pw || :\nprintf '%s\\n' \"$pw\" >>\"" + dir +
                          "/passwords\"\nshift 3\nexec \"$@\"\n");
        // date: only ever reads this machine's clock, in the +FORMAT it was given.
        write("date", "for a in \"$@\"; do case $a in +*) exec /bin/date \"$a\";; esac; done\n"
                      "exec /bin/date +%s\n");
        write("hwclock", "exit 0\n");
    }
    ~StandIns() { std::system(("rm -rf '" + dir + "'").c_str()); }

    void write(const std::string& name, const std::string& body) {
        const std::string path = dir + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n" << body;
        chmod(path.c_str(), 0755);
    }

    std::string passwords() const {
        std::ifstream f(dir + "/passwords");
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
};

// Runs COMMAND (as sshd would hand it to sh) with INPUT on its standard input. Its stderr goes
// with its stdout, unless `stderrFile` names where to keep it apart (as sshd does).
std::string runWithInput(const StandIns& s, const std::string& command, const std::string& input,
                         const std::string& stderrFile = {}) {
    {
        std::ofstream(s.dir + "/command") << command << "\n";
        std::ofstream(s.dir + "/input", std::ios::binary) << input;
    }
    const std::string run = "PATH='" + s.dir + "':/usr/bin:/bin /bin/sh '" + s.dir +
                            "/command' <'" + s.dir + "/input' " +
                            (stderrFile.empty() ? "2>&1" : "2>'" + stderrFile + "'");
    FILE* p = popen(run.c_str(), "r");
    if (!p)
        return {};
    std::string out;
    std::array<char, 4096> buf{};
    while (std::size_t n = fread(buf.data(), 1, buf.size(), p))
        out.append(buf.data(), n);
    pclose(p);
    return out;
}

std::vector<int> readingLines(const std::string& out) {
    std::vector<StampedLine> lines;
    std::size_t at = 0;
    for (std::size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back({out.substr(at, nl - at), 0});
    std::vector<int> tags;
    for (const Reading& r : parseProbeOutput(lines).readings)
        tags.push_back(r.line);
    return tags;
}

TEST(SudoReadingLoop, PasswordLinesAndRequestLinesNeverTakeEachOthersPlace) {
    const Privilege sudo{true, true};
    const struct {
        const char* name;
        RemoteScript script;
    } scripts[] = {
        {"now", setNowScript(-300'000'000'000LL, false, sudo, false)},
        {"now hwclock", setNowScript(5'000'000LL, false, sudo, true)},
        {"text hwclock", setTextScript({2027, 7, 1, 12, 0, 0, 0}, false, sudo, true)},
    };
    const struct {
        const char* password;
        const char* sudoSaw; // each step's copy, as sudo read it
    } passwords[] = {
        {"r1", "r1"},
        {"r2", "r2"},
        // Cut at its line end, as sudo reads it: the "r1" after it never reaches the loop.
        {"x\nr1", "x"},
    };
    StandIns s;
    for (const auto& [name, script] : scripts) {
        for (const auto& [password, sawBySudo] : passwords) {
            std::remove((s.dir + "/passwords").c_str());
            const ssh::SecretBytes pw =
                sudoStandardInput(QString::fromUtf8(password), script.passwordLines);
            // Everything at once: the password lines, then two request lines.
            const std::string input =
                std::string(pw.begin(), pw.end()) + readRequestLine(1) + readRequestLine(2);
            const std::string out = runWithInput(s, script.command, input);
            std::string expected;
            for (int i = 0; i < script.passwordLines; ++i)
                expected += std::string(sawBySudo) + "\n";
            EXPECT_EQ(s.passwords(), expected) << name << ", password " << password;
            EXPECT_EQ(readingLines(out), (std::vector<int>{1, 1, 2, 2, 0}))
                << name << ", password " << password << ":\n"
                << out;
            EXPECT_NE(out.find("sshclock-end=0"), std::string::npos) << out;
        }
    }
}

// sshd sends a command's stderr and stdout as two streams, in whatever order it reads its
// two pipes. sudo writes its refusal in pieces ("sudo", then the rest), so with stderr apart
// the script's end line could land between them ("sudosshclock-end=1"). The script puts
// stderr into stdout first: the refusal is in the one stream, whole, before the end line.
TEST(SudoReadingLoop, ARefusalWrittenInPiecesIsOneLineBeforeTheEndLine) {
    StandIns s;
    s.write("sudo", "printf sudo >&2\nsleep 0.05\nprintf ': sorry, you must have a tty to run "
                    "sudo\\n' >&2\nexit 1\n");
    const struct {
        const char* name;
        RemoteScript script;
    } scripts[] = {
        {"now", setNowScript(-300'000'000'000LL, false, {true, true}, false)},
        {"text", setTextScript({2027, 7, 1, 12, 0, 0, 0}, false, {true, false}, false)},
        {"home hwclock",
         homeSetCommand(R"(date -s "2024-03-05 08:30:00.000")", {true, true}, true)},
    };
    for (const auto& [name, script] : scripts) {
        const std::string err = s.dir + "/stderr";
        const std::string out = runWithInput(s, script.command, "pw\n", err);
        std::ifstream f(err);
        const std::string apart((std::istreambuf_iterator<char>(f)), {});
        EXPECT_EQ(apart, "") << name;
        const std::string line = "sudo: sorry, you must have a tty to run sudo\n";
        const auto at = out.find(line);
        ASSERT_NE(at, std::string::npos) << name << ":\n" << out;
        EXPECT_EQ(out.substr(at + line.size()), "sshclock-end=1\n") << name << ":\n" << out;
    }
}

TEST(SudoReadingLoop, EachStepGetsOneLineOfItsOwn) {
    const ssh::SecretBytes two = sudoStandardInput(QString::fromUtf8("pw \xe2\x82\xac"), 2);
    EXPECT_EQ(std::string(two.begin(), two.end()), "pw \xe2\x82\xac\npw \xe2\x82\xac\n");
    const ssh::SecretBytes cut = sudoStandardInput(QStringLiteral("a\nr1\nr2"), 3);
    EXPECT_EQ(std::string(cut.begin(), cut.end()), "a\na\na\n");
    EXPECT_TRUE(sudoStandardInput(std::nullopt, 2).empty());
}

} // namespace
} // namespace sshclock
