// Sets for a login that is not root: the sudo wrapping, the hardware-clock part and its
// outcome, and the plain sentence for each way sudo refuses, from the messages sudo 1.9 prints.
#include <gtest/gtest.h>

#include "clock_math.h"
#include "sudo_command.h"

namespace sshclock::clock {
namespace {

// The name is compared exactly, case included: "Root" is another login, and an empty name counts
// as not root, so it needs sudo too.
TEST(SudoCommand, OnlyOtherLoginsThanRootNeedIt) {
    EXPECT_FALSE(needsSudo("root"));
    EXPECT_TRUE(needsSudo("operator"));
    EXPECT_TRUE(needsSudo("Root"));
    EXPECT_TRUE(needsSudo(""));
}

// The begin line shows that hwclock was started; what stands between it and the end line is
// hwclock's own output, and the number after = is its exit status. The script sends these lines
// only after date has set the system time.
TEST(SudoCommand, HardwareClockOutcomeFromItsMarkers) {
    const HwclockOutcome ok = parseHwclockOutcome(
        {"sshclock=1700000000.000000000", "sshclock-hwclock-begin", "sshclock-hwclock-end=0"});
    EXPECT_TRUE(ok.ok());
    EXPECT_EQ(ok.firstLine, "");

    const HwclockOutcome failed = parseHwclockOutcome(
        {"sshclock-hwclock-begin", "",
         "hwclock: Cannot access the Hardware Clock via any known method.",
         "hwclock: Use the --verbose option to see the details of our search for an access "
         "method.",
         "sshclock-hwclock-end=1"});
    EXPECT_TRUE(failed.ran);
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(failed.status, 1);
    // The empty line after the begin line is skipped, and of hwclock's two messages only the first
    // is kept.
    EXPECT_EQ(failed.firstLine, "hwclock: Cannot access the Hardware Clock via any known method.");
    // The sentence opens by saying that the system time was set: hwclock runs after a successful
    // date, so its failure does not undo the set.
    EXPECT_EQ(hwclockFailureText(failed), "系统时间已设置，但硬件时钟未写入: hwclock: Cannot "
                                          "access the Hardware Clock via any known method.");

    // Cut off before its end: ran, no status, not ok.
    const HwclockOutcome cut = parseHwclockOutcome({"sshclock-hwclock-begin"});
    EXPECT_TRUE(cut.ran);
    EXPECT_FALSE(cut.status);
    // With no line and no status from hwclock, a fixed reason takes the place of the server's
    // words.
    EXPECT_EQ(hwclockFailureText(cut),
              "系统时间已设置，但硬件时钟未写入: the server sent no hwclock result");
    // Without a begin line hwclock was not started, which ran = false tells apart from a failed
    // run.
    EXPECT_FALSE(parseHwclockOutcome({"sshclock=1700000000.000000000"}).ran);
}

struct FailureCase {
    // Also becomes the suffix of the test's name, so it must be unique and hold only letters,
    // digits and underscores for GoogleTest.
    const char* name;
    std::optional<int> status;
    std::vector<std::string> lines;
    SudoFailure expected;
};

class SudoFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(SudoFailures, Classified) {
    EXPECT_EQ(classifySudoFailure(GetParam().status, GetParam().lines), GetParam().expected);
}

// Status and wording decide together. Status 0 or no status gives None even when a sudo message is
// there. WrongPassword holds the line that alone means PasswordMissing, "sudo: no password was
// provided", but its "incorrect password attempt" must win and give PasswordRefused. The words
// "command not found" are not enough either: in "bash: sudo: command not found" the shell misses
// sudo, while in "sudo: date: command not found" sudo ran and misses date, so that row is None.
INSTANTIATE_TEST_SUITE_P(
    Messages, SudoFailures,
    ::testing::Values(
        FailureCase{"NotInSudoers",
                    1,
                    {"sshclock-test is not in the sudoers file."},
                    SudoFailure::NotAllowed},
        FailureCase{"NotInSudoersReported",
                    1,
                    {"alice is not in the sudoers file.  This incident will be reported."},
                    SudoFailure::NotAllowed},
        FailureCase{"NotAllowedToExecute",
                    1,
                    {"Sorry, user alice is not allowed to execute '/usr/bin/date -s x' as root "
                     "on vm."},
                    SudoFailure::NotAllowed},
        FailureCase{"NotAllowedToRun",
                    1,
                    {"alice is not allowed to run sudo on vm."},
                    SudoFailure::NotAllowed},
        FailureCase{"WrongPassword",
                    1,
                    {"Sorry, try again.", "", "sudo: no password was provided",
                     "sudo: 1 incorrect password attempt"},
                    SudoFailure::PasswordRefused},
        // Nothing on sudo's standard input (a key login with no password stored).
        FailureCase{
            "NoPasswordGiven", 1, {"sudo: no password was provided"}, SudoFailure::PasswordMissing},
        FailureCase{"NoPasswordGivenToSudoN",
                    1,
                    {"sudo: a password is required"},
                    SudoFailure::PasswordMissing},
        FailureCase{"RequireTty",
                    1,
                    {"sudo: sorry, you must have a tty to run sudo"},
                    SudoFailure::NeedsTerminal},
        FailureCase{"NotInstalledDash", 127, {"sh: 1: sudo: not found"}, SudoFailure::NotInstalled},
        FailureCase{
            "NotInstalledBash", 127, {"bash: sudo: command not found"}, SudoFailure::NotInstalled},
        // The command itself failed after sudo ran it: not sudo's refusal.
        FailureCase{"DateRefused",
                    1,
                    {"date: cannot set date: Operation not permitted"},
                    SudoFailure::None},
        FailureCase{
            "DateMissingUnderSudo", 1, {"sudo: date: command not found"}, SudoFailure::None},
        FailureCase{"Success", 0, {"Sorry, try again."}, SudoFailure::None},
        FailureCase{
            "NoStatus", std::nullopt, {"sudo: 1 incorrect password attempt"}, SudoFailure::None}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SudoFailureText, SentenceAndTheServersFirstLine) {
    for (SudoFailure f :
         {SudoFailure::NotAllowed, SudoFailure::PasswordRefused, SudoFailure::PasswordMissing,
          SudoFailure::NeedsTerminal, SudoFailure::NotInstalled})
        EXPECT_FALSE(sudoFailureSentence(f).empty());
    // The empty line is skipped and the blanks before "Sorry" are trimmed before the line goes
    // into the brackets.
    EXPECT_EQ(sudoFailureText(SudoFailure::PasswordRefused,
                              {"", "  Sorry, try again.", "sudo: 1 incorrect password attempt"}),
              "sudo 没有接受该用户的登录密码（服务器: Sorry, try again.）");
    EXPECT_EQ(sudoFailureText(SudoFailure::NotInstalled, {}),
              "服务器上没有 sudo，请安装 sudo 或以 root 登录");
    // A long line is cut on a character boundary.
    const std::string longLine = std::string(199, 'x') + "Ö";
    // Ö is two bytes in UTF-8, so the line has 201; the cut drops both of them, since keeping one
    // would leave broken UTF-8.
    EXPECT_EQ(firstNonEmptyLine({longLine}), std::string(199, 'x'));
}

// The server's lines reach error texts, JSON and terminals: control characters (a title
// change, a screen clear, colours) and NUL (which would cut a C string short) come out as
// \xHH, readable UTF-8 stays.
TEST(SudoFailureText, TheServersLinesAreEscaped) {
    using namespace std::string_literals;
    // The s suffix keeps the full length: read as a plain C string, the text would end at the NUL
    // and the Ö after it would be lost.
    const std::string hostile = "\x1b]0;TITLE\x07\x1b[2J\x1b[31mrot\x1b[0m\0Ö"s;
    const std::string escaped = "\\x1b]0;TITLE\\x07\\x1b[2J\\x1b[31mrot\\x1b[0m\\x00Ö";
    EXPECT_EQ(firstNonEmptyLine({hostile}), escaped);
    EXPECT_EQ(sudoFailureText(SudoFailure::NotAllowed, {"sudo: " + hostile}),
              sudoFailureSentence(SudoFailure::NotAllowed) + "（服务器: sudo: " + escaped + "）");
    const HwclockOutcome h =
        parseHwclockOutcome({"sshclock-hwclock-begin", hostile, "sshclock-hwclock-end 1"});
    // firstLine is already escaped when the parser returns, so code that prints the field directly
    // gets the escaped text too.
    EXPECT_EQ(h.firstLine, escaped);
    EXPECT_EQ(hwclockReason(h), escaped);
}

} // namespace
} // namespace sshclock::clock
