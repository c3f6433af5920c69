// The home screen's two syncs for a login that is not root, and with "同时写入硬件时钟", against
// stand-in hooks: what goes to the server (command and standard input), which hook runs, the
// notice for each outcome (sudo's refusals in plain words, the hardware clock's failure in the
// default colour), the check box kept in QSettings, and the server card's NTP warning.
#include <gtest/gtest.h>

#include <QSettings>
#include <QTemporaryDir>

#include "home_test_support.h"
#include "run_task.h"
#include "sudo_command.h"

using namespace sshclock;
using namespace sshclock::testing;

namespace {

// The ä takes two bytes in UTF-8 and one in Latin-1, so the checks on standard input would notice
// a password sent in the wrong encoding.
const QString kPassword = QStringLiteral("s3cret-Pässword");

// The hooks hold a pointer to this object and read its fields when they are called, so a test may
// change a result between two syncs. For the same reason the Fake has to stay in place and outlive
// the hooks and the tasks they return.
struct Fake {
    SSHConfig config{"192.0.2.10", "22", "operator", kPassword};
    struct Call {
        QString command;
        // Unset means the call was given no standard input. A set but empty value means it was
        // given one with no bytes in it. The key login and root tests depend on that difference.
        std::optional<QByteArray> input;
    };
    std::vector<Call> plain, privileged;
    struct KeyCall {
        QString command;
        std::optional<QByteArray> input;
        LoginOptions login;
        std::optional<QString> password;
    };
    std::vector<KeyCall> withLogin;
    // By default a command succeeds: no output and exit status 0. Tests for a refusal or for
    // hwclock output replace this before the sync.
    RemoteCommandResult result{"", 0, std::nullopt};
    // Set to now.
    int nowCalls = 0, nowWithHwclockCalls = 0;
    ClockSetResult setResult;
    // While this holds a value, set() throws it on each call and setResult is not looked at.
    std::optional<SudoError> setFailure;
    ClockReading reading;

    ScreenServices hooks() {
        ScreenServices h;
        h.loadConfig = [this]() { return load(); };
        // This hook has no parameter for standard input, so the record is always unset there. The
        // tests use the list mainly to show that nothing went out this way.
        h.runRemote = [this](QString, qint64, QString, PasswordSource, QString command) {
            plain.push_back({command, std::nullopt});
            return answer();
        };
        h.runPrivileged = [this](QString, qint64, QString, PasswordSource, QString command,
                                 std::optional<ssh::SecretBytes> input) {
            std::optional<QByteArray> bytes;
            // The bytes are copied out because the input belongs to this call and is gone when the
            // test compares. Unset stays unset and does not turn into an empty array.
            if (input)
                bytes = QByteArray(reinterpret_cast<const char*>(input->data()),
                                   qsizetype(input->size()));
            privileged.push_back({command, bytes});
            return answer();
        };
        // The lambda only forwards. The coroutine is a member function that takes its arguments by
        // value, so they live in its own frame and survive the wait for the password.
        h.runWithLogin = [this](QString, qint64, QString, PasswordSource password, QString command,
                                RemoteCommandOptions options) {
            return keyAnswer(std::move(password), std::move(command), std::move(options));
        };
        h.readClock = [this](SSHConfig) { return read(); };
        h.setClockToNow = [this](SSHConfig, ClockReading) {
            // Counted before set() runs, so a call that ends in setFailure is counted too.
            ++nowCalls;
            return set();
        };
        h.setClockToNowWithHwclock = [this](SSHConfig, ClockReading) {
            ++nowWithHwclockCalls;
            return set();
        };
        return h;
    }
    QCoro::Task<std::optional<SSHConfig>> load() {
        std::optional<SSHConfig> c = config;
        co_return c;
    }
    QCoro::Task<RemoteCommandResult> answer() {
        RemoteCommandResult r = result;
        co_return r;
    }
    QCoro::Task<RemoteCommandResult> keyAnswer(PasswordSource password, QString command,
                                               RemoteCommandOptions options) {
        std::optional<QByteArray> bytes;
        if (options.standardInput)
            bytes = QByteArray(reinterpret_cast<const char*>(options.standardInput->data()),
                               qsizetype(options.standardInput->size()));
        // Asking the source here records what a login would really be given, including no password
        // at all. The call is added to the list only after this wait, so a source that throws
        // leaves no record.
        const std::optional<QString> given = co_await password();
        withLogin.push_back({command, bytes, options.login, given});
        RemoteCommandResult r = result;
        co_return r;
    }
    QCoro::Task<ClockReading> read() {
        ClockReading r = reading;
        co_return r;
    }
    QCoro::Task<ClockSetResult> set() {
        // Thrown inside the coroutine, the error reaches the screen when it awaits the task, as an
        // error from a real clock set would.
        if (setFailure)
            throw *setFailure;
        ClockSetResult r = setResult;
        co_return r;
    }
};

class SudoSync : public ::testing::Test {
protected:
    void SetUp() override {
        // This process's own settings file: the check box must not leak into other tests.
        ASSERT_TRUE(dir.isValid());
        // The path applies only to QSettings objects created afterwards, so it must be set before
        // a test builds its first DateTimes.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());
        // With no stored choice, a new panel has to fall back to its default, which the test of
        // the box's default state relies on.
        QSettings().remove(DateTimes::kHardwareClockKey);
    }
    QTemporaryDir dir;
    Fake fake;
};

TEST_F(SudoSync, ANonRootLoginSendsThePickedTimeCommandThroughSudoWithThePasswordOnStdin) {
    ScopedServices hooks(fake.hooks());
    NoticeRecorder notices;
    LogRecorder log;
    DateTimes panel;
    // Taken from the panel before the sync, so the expected command and notice follow whatever
    // time the panel starts with instead of a fixed one.
    const QString text = panel.selectedText();
    runTask(panel.syncTimeToServer());
    EXPECT_TRUE(fake.plain.empty());
    ASSERT_EQ(fake.privileged.size(), 1u);
    EXPECT_EQ(fake.privileged[0].command, "sudo -S -p '' date -s \"" + text + "\"");
    // With -S sudo reads the password from standard input up to the line end, so the newline is
    // part of what must be sent. The empty -p prompt keeps sudo's own prompt out of the output.
    EXPECT_EQ(fake.privileged[0].input, kPassword.toUtf8() + "\n");
    ASSERT_EQ(notices.notices.size(), 1u);
    EXPECT_EQ(notices.notices[0].text, "时间同步成功！服务器时间已设置为: " + text);
    EXPECT_EQ(notices.notices[0].kind, Notices::Kind::Success);
    // Only the first four lines and their order are fixed; later lines may vary. The loop below
    // still searches every line for the password.
    EXPECT_EQ(log.lines.mid(0, 4),
              (QStringList{"开始", "host: 192.0.2.10", "port: 22", "username: operator"}));
    for (const QString& line : log.lines)
        EXPECT_FALSE(line.contains(kPassword)) << line.toStdString();
}

// A key login: the same sudo command, sudo's password the stored one (or nothing at all when
// none is stored, so that sudo says it wanted one), and the key file in the call's options.
TEST_F(SudoSync, AKeyLoginSendsTheSudoCommandWithTheStoredPasswordOrNone) {
    for (const QString& stored : {kPassword, QString()}) {
        fake.withLogin.clear();
        // A fresh record on each pass, so the login kind and key file must be set again after it.
        // The null QString in the second pass stands for no stored password.
        fake.config = SSHConfig{"192.0.2.10", "22", "operator", stored};
        fake.config.login = SSHConfig::Login::KeyFile;
        fake.config.keyFile = "/home/op/.ssh/id_ed25519";
        ScopedServices hooks(fake.hooks());
        DateTimes panel;
        const QString text = panel.selectedText();
        runTask(panel.syncTimeToServer());
        // The user is not root, yet neither password hook may be used: a key login goes through
        // runWithLogin alone.
        EXPECT_TRUE(fake.plain.empty());
        EXPECT_TRUE(fake.privileged.empty());
        ASSERT_EQ(fake.withLogin.size(), 1u);
        const auto& call = fake.withLogin[0];
        EXPECT_EQ(call.command, "sudo -S -p '' date -s \"" + text + "\"");
        EXPECT_EQ(call.login.identityFiles, QStringList{fake.config.keyFile});
        if (stored.isEmpty()) {
            // Comparing with an empty array also fails on an unset value, so standard input must
            // be supplied and simply hold nothing.
            EXPECT_EQ(call.input, QByteArray());
            EXPECT_EQ(call.password, std::nullopt);
        } else {
            EXPECT_EQ(call.input, kPassword.toUtf8() + "\n");
            EXPECT_EQ(call.password, kPassword);
        }
    }
}

struct RefusalCase {
    const char* name;
    int status;
    QByteArray output;
    QString notice;
};

class SudoSyncRefusal : public SudoSync, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SudoSyncRefusal, IsOneRedNoticeInPlainWordsWithTheServersFirstLine) {
    // The refusal arrives as an ordinary result with a nonzero status, not as an exception, so the
    // screen has to read the output to find the reason.
    fake.result = RemoteCommandResult{GetParam().output, GetParam().status, std::nullopt};
    ScopedServices hooks(fake.hooks());
    NoticeRecorder notices;
    DateTimes panel;
    runTask(panel.syncTimeToServer());
    EXPECT_EQ(fake.privileged.size(), 1u); // never retried
    ASSERT_EQ(notices.notices.size(), 1u);
    EXPECT_EQ(notices.notices[0].text, GetParam().notice);
    EXPECT_EQ(notices.notices[0].kind, Notices::Kind::Failure);
    EXPECT_FALSE(panel.isSyncing());
}

// The status cannot tell the cases apart: three of sudo's refusals and date's own failure all exit
// with 1, so the output text decides. WrongPassword prints several lines and the notice quotes
// just "Sorry, try again.", without its line end. The names become part of the test names, so they
// must be unique and use only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Sudo, SudoSyncRefusal,
    ::testing::Values(
        RefusalCase{"NotInSudoers", 1, "operator is not in the sudoers file.\n",
                    "同步失败: 服务器不允许该用户通过 sudo 设置时间，请在服务器的 sudoers 中允许该"
                    "用户运行 date（服务器: operator is not in the sudoers file.）"},
        RefusalCase{"WrongPassword", 1,
                    "Sorry, try again.\n\nsudo: no password was provided\nsudo: 1 incorrect "
                    "password attempt\n",
                    "同步失败: sudo 没有接受该用户的登录密码（服务器: Sorry, try again.）"},
        RefusalCase{"RequireTty", 1, "sudo: sorry, you must have a tty to run sudo\n",
                    "同步失败: 服务器的 sudo 要求终端 (requiretty)，无法在没有终端的连接中使用"
                    "（服务器: sudo: sorry, you must have a tty to run sudo）"},
        RefusalCase{"NotInstalled", 127, "sh: 1: sudo: not found\n",
                    "同步失败: 服务器上没有 sudo，请安装 sudo 或以 root 登录（服务器: sh: 1: "
                    "sudo: not found）"},
        // date's own refusal under sudo stays the picked-time sync's failure text.
        RefusalCase{"DateRefused", 1, "date: cannot set date: Operation not permitted\n",
                    "同步失败: RemoteCommandError(date exited with status 1: date: cannot set "
                    "date: Operation not permitted)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SudoSync, TheHardwareClockBoxIsOffByDefaultAndKeptAcrossRuns) {
    ScopedServices hooks(fake.hooks());
    {
        DateTimes panel;
        EXPECT_FALSE(panel.writeHardwareClock());
        panel.setWriteHardwareClock(true);
    }
    // Read through a separate QSettings after the panel is gone, so the value comes from the store
    // and not from the panel's memory.
    EXPECT_TRUE(QSettings().value(DateTimes::kHardwareClockKey).toBool());
    DateTimes again;
    EXPECT_TRUE(again.writeHardwareClock());
    again.setWriteHardwareClock(false);
    // This panel is built while the previous one still exists, so the setter itself must store the
    // change; saving in the destructor would be too late.
    EXPECT_FALSE(DateTimes().writeHardwareClock());
}

struct HwclockCase {
    const char* name;
    QByteArray output;
    Notices::Kind kind;
    QString noticeAfterText; // what follows the set text
};

class SudoSyncHwclock : public SudoSync, public ::testing::WithParamInterface<HwclockCase> {};

TEST_P(SudoSyncHwclock, RootWithTheBoxOnRunsHwclockInTheSameCommandLine) {
    fake.config.username = "root";
    // The exit status is 0 in both cases, because the system time was set. Whether hwclock worked
    // has to be read from the marker lines in the output.
    fake.result = RemoteCommandResult{GetParam().output, 0, std::nullopt};
    ScopedServices hooks(fake.hooks());
    NoticeRecorder notices;
    DateTimes panel;
    panel.setWriteHardwareClock(true);
    const QString text = panel.selectedText();
    runTask(panel.syncTimeToServer());
    ASSERT_EQ(fake.privileged.size(), 1u);
    // The expected line is built by clock::homeSetCommand around the selected time, so this checks
    // what the panel asks for, and a change to the shell text itself will not break it.
    EXPECT_EQ(fake.privileged[0].command.toStdString(),
              clock::homeSetCommand("date -s \"" + text.toStdString() + "\"", {false, false}, true)
                  .command);
    EXPECT_FALSE(fake.privileged[0].input); // root: nothing on stdin
    ASSERT_EQ(notices.notices.size(), 1u);
    EXPECT_EQ(notices.notices[0].kind, GetParam().kind);
    // Only the ending is compared, as the start of the notice depends on the outcome. The next
    // test checks the full text for a failed hardware clock.
    EXPECT_TRUE(notices.notices[0].text.endsWith(GetParam().noticeAfterText))
        << notices.notices[0].text.toStdString();
}

// The number after sshclock-hwclock-end= is hwclock's status, and the lines between it and the
// begin marker are hwclock's own words. In Failed that status is 1 while sshclock-end=0 reports
// the rest as done, so the notice is neither a success nor a failure and quotes those words.
INSTANTIATE_TEST_SUITE_P(
    Hwclock, SudoSyncHwclock,
    ::testing::Values(
        HwclockCase{"Written",
                    "Tue Mar  5 08:30:00 UTC "
                    "2024\nsshclock-hwclock-begin\nsshclock-hwclock-end=0\nsshclock-end=0\n",
                    Notices::Kind::Success, "，已写入硬件时钟"},
        HwclockCase{
            "Failed",
            "Tue Mar  5 08:30:00 UTC 2024\nsshclock-hwclock-begin\nhwclock: Cannot access "
            "the Hardware Clock via any known method.\nsshclock-hwclock-end=1\nsshclock-end=0\n",
            Notices::Kind::Default,
            "，但硬件时钟未写入: hwclock: Cannot access the Hardware Clock via any known "
            "method."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SudoSync, AFailedHardwareClockSaysTheSystemTimeWasSet) {
    fake.config.username = "root";
    // Nothing stands between the begin and end markers, so there is no message to quote and the
    // notice falls back to the status, here 1.
    fake.result = RemoteCommandResult{
        "x\nsshclock-hwclock-begin\nsshclock-hwclock-end=1\nsshclock-end=0\n", 0, std::nullopt};
    ScopedServices hooks(fake.hooks());
    NoticeRecorder notices;
    DateTimes panel;
    panel.setWriteHardwareClock(true);
    const QString text = panel.selectedText();
    runTask(panel.syncTimeToServer());
    ASSERT_EQ(notices.notices.size(), 1u);
    EXPECT_EQ(notices.notices[0].text, "服务器系统时间已设置为: " + text +
                                           "，但硬件时钟未写入: hwclock exited with status 1");
    EXPECT_EQ(notices.notices[0].kind, Notices::Kind::Default);
}

TEST_F(SudoSync, SetToNowTakesTheHardwareClockHookOnlyWithTheBoxOn) {
    // 400,000 ns divided by 1,000,000 is the 0.4 ms in the notices below. The hardware clock
    // outcome is left unset for the first sync, so its notice ends after the offset.
    fake.setResult.residualNs = 400'000;
    ScopedServices hooks(fake.hooks());
    NoticeRecorder notices;
    DateTimes panel;
    runTask(panel.syncToLocalNow());
    EXPECT_EQ(fake.nowCalls, 1);
    EXPECT_EQ(fake.nowWithHwclockCalls, 0);
    ASSERT_EQ(notices.notices.size(), 1u);
    EXPECT_EQ(notices.notices[0].text, "服务器时间已与本机一致，偏差 0.4 毫秒");

    // The same panel is used again, so the box must be looked at for each sync and not once when
    // the panel is built.
    panel.setWriteHardwareClock(true);
    fake.setResult.hwclock = clock::HwclockOutcome{true, 1,
                                                   "hwclock: Cannot access the Hardware "
                                                   "Clock via any known method."};
    runTask(panel.syncToLocalNow());
    EXPECT_EQ(fake.nowWithHwclockCalls, 1);
    // The recorder keeps earlier notices, so the count grows by one per sync and the newest is at
    // the end.
    ASSERT_EQ(notices.notices.size(), 2u);
    EXPECT_EQ(notices.notices[1].text,
              "服务器时间已与本机一致，偏差 0.4 毫秒，但硬件时钟未写入: hwclock: Cannot access "
              "the Hardware Clock via any known method.");
    EXPECT_EQ(notices.notices[1].kind, Notices::Kind::Default);

    // With status 0 and no message the same offset text gains the "written" ending, and the kind
    // goes from Default back to Success.
    fake.setResult.hwclock = clock::HwclockOutcome{true, 0, ""};
    runTask(panel.syncToLocalNow());
    ASSERT_EQ(notices.notices.size(), 3u);
    EXPECT_EQ(notices.notices[2].text, "服务器时间已与本机一致，偏差 0.4 毫秒，已写入硬件时钟");
    EXPECT_EQ(notices.notices[2].kind, Notices::Kind::Success);
}

TEST_F(SudoSync, SetToNowShowsSudosRefusalAsItsPlainSentence) {
    fake.setFailure = SudoError("sudo 没有接受该用户的登录密码（服务器: Sorry, try again.）");
    ScopedServices hooks(fake.hooks());
    NoticeRecorder notices;
    DateTimes panel;
    runTask(panel.syncToLocalNow());
    ASSERT_EQ(notices.notices.size(), 1u);
    // The message follows the prefix as it is, with no type name around it, unlike the
    // RemoteCommandError(...) form that date's own failure gets.
    EXPECT_EQ(notices.notices[0].text,
              "同步失败: sudo 没有接受该用户的登录密码（服务器: Sorry, try again.）");
    EXPECT_EQ(notices.notices[0].kind, Notices::Kind::Failure);
}

TEST_F(SudoSync, TheCardWarnsWhenTheServersTimeServiceIsOn) {
    // Unset stands for a reading that does not say whether time sync is on; it must give no
    // warning, just like false.
    const std::optional<bool> states[] = {true, false, std::nullopt};
    for (const std::optional<bool>& ntp : states) {
        fake.reading.ntp = ntp;
        ScopedServices hooks(fake.hooks());
        DateTimes panel;
        runTask(panel.readServerClock());
        // Checked first, because an empty warning would prove nothing if the reading had not
        // completed.
        ASSERT_EQ(panel.serverState(), "ready");
        // Both tests are needed: an optional holding false still counts as true by itself, so the
        // value inside has to be looked at as well.
        EXPECT_EQ(panel.serverNtpWarning(),
                  ntp && *ntp ? "服务器已启用自动对时 (NTP)，设置的时间可能被覆盖" : "");
    }
}

} // namespace
