// The time-sync panel's state driven directly, with the settings store and the SSH client
// replaced by stand-ins.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <QElapsedTimer>
#include <QPointer>
#include <QSignalSpy>

#include "home_test_support.h"
#include "run_task.h"
#include "ssh_errors.h"

using namespace sshclock;
using namespace sshclock::testing;

namespace {

// The port is text here because the panel parses it itself. The password mixes in a non-ASCII
// letter, so an exact comparison at the far end also shows that it arrives with its characters
// intact.
const SSHConfig kConfig{"192.0.2.10", "22", "root", "s3cret-Pässword"};

// A remote call stand-in that records what it was given and answers as told.
struct FakeRemote {
    // One entry per remote call. The password is what the source yielded when awaited, so it stays
    // optional even though the other fields are plain values.
    struct Call {
        QString host;
        qint64 port;
        QString user;
        QString command;
        std::optional<QString> password;
    };
    std::vector<Call> calls;
    // The default is a clean end: no output, exit status 0, no signal. A test that sets nothing
    // therefore gets the success path.
    RemoteCommandResult result{"", 0, std::nullopt, 0, CommandEnd::ExitStatus};
    // Runs after the call has been recorded, so a test can expect both a recorded call and a
    // failure.
    std::function<void()> fail; // throws, when set
    QTimer* gate = nullptr;     // when set, the call waits for its timeout

    // The returned hooks point back to this object, so the FakeRemote has to outlive the
    // ScopedServices that installs them; the tests get that by declaring it first. Passing
    // std::nullopt plays the case where no settings are stored.
    ScreenServices hooks(std::optional<SSHConfig> config = kConfig) {
        ScreenServices h;
        // A coroutine lambda reads its captures from the closure, not from its own frame. The
        // closure lives in the stored function, which has to stay in place while the coroutine
        // runs.
        h.loadConfig = [config]() -> QCoro::Task<std::optional<SSHConfig>> { co_return config; };
        // Only forwards, so nothing in this lambda has to survive a suspension. run() takes its
        // parameters by value and keeps them in its own coroutine frame, where they last through
        // the wait at the gate.
        h.runRemote = [this](QString host, qint64 port, QString user, PasswordSource source,
                             QString command) { return run(host, port, user, source, command); };
        return h;
    }

    // Awaits the password, records the call, waits at the gate if there is one, then throws or
    // returns `result`. That order lets a test use `calls` as the sign that a request is under way
    // but not yet answered.
    QCoro::Task<RemoteCommandResult> run(QString host, qint64 port, QString user,
                                         PasswordSource source, QString command) {
        // (No co_await inside a braced initialiser: g++ 12 mis-handles its temporaries.)
        std::optional<QString> password = co_await source();
        // Recorded before the gate and before `fail`. Nothing returns to the event loop between
        // this line and the connection to the gate's timeout, so a test that sees the call can
        // start the gate without missing it.
        calls.push_back(Call{host, port, user, command, password});
        if (gate)
            co_await nextTimeout(gate);
        if (fail)
            fail();
        co_return result;
    }
};

// ---- the clock ----

TEST(DateTimesClock, StartsAtTheCurrentTimeAndTicksOnceASecond) {
    // Taken before the panel exists, so it is a lower bound: this time <= the selection <= the
    // panel's current time. Comparing against a time read afterwards would not fix the order.
    const LocalDateTime before = localNow();
    DateTimes panel;
    QElapsedTimer clock;
    clock.start();
    const QDateTime made(before.date, before.time);
    EXPECT_LE(made, QDateTime(panel.selectedDateTime().date, panel.selectedDateTime().time));
    EXPECT_LE(QDateTime(panel.selectedDateTime().date, panel.selectedDateTime().time),
              QDateTime(panel.currentTime().date, panel.currentTime().time));
    EXPECT_TRUE(panel.timerActive());

    // When each tick came and what the clock said just before it.
    const QString first = panel.currentText();
    std::vector<qint64> tickAt;
    QStringList textBefore;
    QString last = first;
    QObject context;
    QObject::connect(&panel, &DateTimes::currentTimeChanged, &context, [&] {
        tickAt.push_back(clock.elapsed());
        textBefore << last;
        last = panel.currentText();
    });
    // Two ticks are needed, one for the delay after the start and one for the distance between
    // ticks.
    ASSERT_TRUE(spinUntil([&] { return tickAt.size() >= 2; }, 10000));
    // A precise 1-second timer: no tick comes early, so none before 1 s and they are a second
    // apart (the panel's timer started just before `clock`).
    EXPECT_GE(tickAt[0], 990) << "ticks are a second apart";
    // The 10 ms below a full second leave room for `clock` starting a little after the panel's
    // timer and for elapsed times being whole milliseconds.
    EXPECT_GE(tickAt[1] - tickAt[0], 990);
    EXPECT_EQ(textBefore[0], first) << "the clock changed only on a tick";
    EXPECT_NE(panel.currentText(), first);
    // The clock moves; the selection does not.
    EXPECT_LT(QDateTime(panel.selectedDateTime().date, panel.selectedDateTime().time),
              QDateTime(panel.currentTime().date, panel.currentTime().time));
}

// Lets the panel tick once to prove that the timer runs, then destroys the panel and watches the
// timer for longer than one period. A QPointer is used because it turns null by itself if the
// timer is deleted along with the panel.
TEST(DateTimesClock, DestroyingThePanelStopsItsTimer) {
    auto panel = std::make_unique<DateTimes>();
    QSignalSpy ticks(panel.get(), &DateTimes::currentTimeChanged);
    ASSERT_TRUE(spinUntil([&] { return ticks.count() >= 1; }, 10000));
    // Watch the timer itself: the panel's own signal cannot fire once the panel is gone.
    QPointer<const QTimer> timer = panel->clockTimer();
    ASSERT_FALSE(timer.isNull());
    ASSERT_TRUE(timer->isActive());
    QSignalSpy timeouts(timer.data(), &QTimer::timeout);
    panel.reset();
    // Either outcome is accepted: the timer is gone, or it still exists but is stopped. The null
    // test has to come first, since isActive() may not be called on a deleted timer.
    EXPECT_TRUE(timer.isNull() || !timer->isActive()) << "the clock outlived its panel";
    // A timer left running would fire within its second.
    EXPECT_FALSE(spinUntil([&] { return timeouts.count() > 0; }, 1500));
}

// ---- picking ----

TEST(DateTimesPick, APickSetsThatMinuteWithZeroSecondsAndFraction) {
    DateTimes panel;
    QSignalSpy changed(&panel, &DateTimes::selectedDateTimeChanged);
    pick(panel, QDate(2024, 3, 5), QTime(8, 30));
    EXPECT_EQ(panel.selectedText(), "2024-03-05 08:30:00.000");
    // Date and time come from two separate answers but are applied together. A panel that set the
    // date first and the time later would signal twice.
    EXPECT_EQ(changed.count(), 1);
}

// The limits apply to the day, not to the moment: 2030-01-01 is the last day, yet 23:59 on it is
// still accepted.
TEST(DateTimesPick, BothEndsOfTheRangeCanBePicked) {
    DateTimes panel;
    pick(panel, QDate(2020, 1, 1), QTime(0, 0));
    EXPECT_EQ(panel.selectedText(), "2020-01-01 00:00:00.000");
    pick(panel, QDate(2030, 1, 1), QTime(23, 59));
    EXPECT_EQ(panel.selectedText(), "2030-01-01 23:59:00.000");
}

TEST(DateTimesPick, PickersOpenAtTheSelectionAndTheDateStaysInRange) {
    DateTimes panel;
    pick(panel, QDate(2024, 3, 5), QTime(8, 30));

    std::vector<QDate> requestedDates;
    std::vector<QTime> requestedTimes;
    // There is no context object here, so both connections last as long as the panel. That is why
    // the pick() above comes before them: run afterwards, it would be answered by these handlers
    // as well.
    QObject::connect(&panel, &DateTimes::datePickerRequested,
                     [&](int y, int m, int d, QDate first, QDate last) {
                         requestedDates.push_back(QDate(y, m, d));
                         EXPECT_EQ(first, QDate(2020, 1, 1));
                         EXPECT_EQ(last, QDate(2030, 1, 1));
                         // The answer arrives while the signal is still being emitted, before
                         // selectDateTime() gets control back. pick() answers from the event loop
                         // instead, so the two together cover both orders.
                         panel.answerDatePicker(true, y, m, d); // answered at once
                     });
    QObject::connect(&panel, &DateTimes::timePickerRequested, [&](int h, int m) {
        requestedTimes.push_back(QTime(h, m));
        // Cancelling ends the run here; only the values the pickers were opened with matter.
        panel.answerTimePicker(false);
    });
    runTask(panel.selectDateTime());
    EXPECT_EQ(requestedDates, std::vector<QDate>{QDate(2024, 3, 5)});
    EXPECT_EQ(requestedTimes, std::vector<QTime>{QTime(8, 30)});

    // The start date is the selection clamped to the range: 2019-12-31 opens at 2020-01-01 and
    // 2031-06-01 at 2030-01-01. Such a selection cannot be picked, but a new panel selects the
    // current time, which depends on the machine's clock.
    const struct {
        QDate selected, opensAt;
    } cases[] = {
        {QDate(2024, 3, 5), QDate(2024, 3, 5)}, {QDate(2019, 12, 31), QDate(2020, 1, 1)},
        {QDate(2031, 6, 1), QDate(2030, 1, 1)}, {QDate(2030, 1, 1), QDate(2030, 1, 1)},
        {QDate(2020, 1, 1), QDate(2020, 1, 1)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DateTimes::pickerStartDate(c.selected), c.opensAt)
            << c.selected.toString().toStdString();
}

TEST(DateTimesPick, CancellingEitherStepOrAnsweringOutOfRangeChangesNothing) {
    // `timeOk` has no effect in the rows where `expectTimePicker` is false, since that question is
    // not reached.
    struct Case {
        const char* name;
        bool dateOk;
        QDate date;
        bool timeOk;
        bool expectTimePicker;
    };
    // The last row uses a null QDate, whose year, month and day are all 0, so the panel is told
    // "accepted" with 0-0-0 and has to reject it as a date.
    const Case cases[] = {
        {"date cancelled", false, QDate(2024, 3, 5), true, false},
        {"time cancelled", true, QDate(2024, 3, 5), false, true},
        {"day before the range", true, QDate(2019, 12, 31), true, false},
        {"day after the range", true, QDate(2030, 1, 2), true, false},
        {"no such day", true, QDate(), true, false},
    };
    for (const auto& c : cases) {
        DateTimes panel;
        const LocalDateTime before = panel.selectedDateTime();
        bool timePickerOpened = false;
        // Owns this case's connections and pending timers, so that they can all be dropped before
        // the closing pick().
        auto answers = std::make_unique<QObject>();
        QObject::connect(&panel, &DateTimes::datePickerRequested, answers.get(),
                         [&](int, int, int, QDate, QDate) {
                             QTimer::singleShot(0, answers.get(), [&] {
                                 panel.answerDatePicker(c.dateOk, c.date.year(), c.date.month(),
                                                        c.date.day());
                             });
                         });
        QObject::connect(&panel, &DateTimes::timePickerRequested, answers.get(), [&](int, int) {
            timePickerOpened = true;
            QTimer::singleShot(0, answers.get(), [&] { panel.answerTimePicker(c.timeOk, 12, 0); });
        });
        QSignalSpy changed(&panel, &DateTimes::selectedDateTimeChanged);
        runTask(panel.selectDateTime());
        EXPECT_EQ(panel.selectedDateTime(), before) << c.name;
        EXPECT_EQ(changed.count(), 0) << c.name;
        // A refused or out-of-range date has to end the pick at once; the time picker opens only
        // after a valid day.
        EXPECT_EQ(timePickerOpened, c.expectTimePicker) << c.name;
        // Without this, the handlers above would answer the next pick too, next to those that
        // pick() connects.
        answers.reset();

        // The panel is ready for the next pick.
        pick(panel, QDate(2025, 2, 3), QTime(4, 5));
        // Shows that an abandoned pick leaves no waiting state behind that would block or
        // misdirect the next one.
        EXPECT_EQ(panel.selectedText(), "2025-02-03 04:05:00.000") << c.name;
    }
}

// ---- the sync ----

TEST(DateTimesSync, SendsTheSelectionAsADateCommandAndReportsSuccess) {
    // Declared before the hooks that refer to it, so it is destroyed after the previous services
    // are back.
    FakeRemote remote;
    ScopedServices hooks(remote.hooks());
    NoticeRecorder notices;
    LogRecorder log;

    DateTimes panel;
    pick(panel, QDate(2024, 3, 5), QTime(8, 30));
    QSignalSpy syncing(&panel, &DateTimes::isSyncingChanged);
    runTask(panel.syncTimeToServer());

    ASSERT_EQ(remote.calls.size(), 1u);
    const auto& call = remote.calls[0];
    EXPECT_EQ(call.host, kConfig.host);
    EXPECT_EQ(call.port, 22);
    EXPECT_EQ(call.user, kConfig.username);
    EXPECT_EQ(call.password, kConfig.password);
    EXPECT_EQ(call.command, R"(date -s "2024-03-05 08:30:00.000")");
    // 8 characters for `date -s ` with its space, 2 quotes and 23 for the time (10 + 1 + 12) make
    // 33.
    EXPECT_EQ(call.command.size(), 33);

    ASSERT_EQ(notices.notices.size(), 1u);
    EXPECT_EQ(notices.notices[0].text, "时间同步成功！服务器时间已设置为: 2024-03-05 08:30:00.000");
    EXPECT_EQ(notices.notices[0].kind, Notices::Kind::Success);

    // The whole list is compared, so an extra log line fails the test as well.
    EXPECT_EQ(log.lines, (QStringList{"开始", "host: 192.0.2.10", "port: 22", "username: root"}));
    for (const QString& line : log.lines)
        EXPECT_FALSE(line.contains(kConfig.password)) << line.toStdString();

    EXPECT_FALSE(panel.isSyncing());
    EXPECT_EQ(syncing.count(), 2); // on, then off
    EXPECT_EQ(panel.selectedText(), "2024-03-05 08:30:00.000");
}

TEST(DateTimesSync, WithoutPickingSendsTheMomentThePanelWasMade) {
    FakeRemote remote;
    ScopedServices hooks(remote.hooks());
    NoticeRecorder notices;
    DateTimes panel;
    // Read before the sync. Ticks move the current time but not the selection, so the command must
    // carry exactly this text.
    const QString text = panel.selectedText();
    runTask(panel.syncTimeToServer());
    ASSERT_EQ(remote.calls.size(), 1u);
    EXPECT_EQ(remote.calls[0].command, "date -s \"" + text + "\"");
    // The time text can have three or six fraction digits. Three give 23 characters and a command
    // of 33; six give 26 and 36, as the command adds 10 around the text.
    EXPECT_EQ(remote.calls[0].command.size(), text.size() == 26 ? 36 : 33);
    ASSERT_EQ(notices.notices.size(), 1u);
    EXPECT_TRUE(notices.notices[0].text.endsWith(text));
}

TEST(DateTimesSync, PortTextIsReadWithTheSharedIntegerReader) {
    // Surrounding white space, a plus sign and hexadecimal are all accepted: 0x16 is 1 * 16 + 6 =
    // 22.
    const struct {
        const char* port;
        qint64 expected;
    } cases[] = {{" 22 ", 22},
                 {"0x16", 22},
                 {"0X16", 22},
                 {"+22", 22},
                 {"\t2222\n", 2222},
                 // No range check here: the connect fails for these.
                 {"70000", 70000},
                 {"-1", -1}};
    for (const auto& c : cases) {
        FakeRemote remote;
        SSHConfig config = kConfig;
        config.port = c.port;
        ScopedServices hooks(remote.hooks(config));
        NoticeRecorder notices;
        LogRecorder log;
        DateTimes panel;
        runTask(panel.syncTimeToServer());
        ASSERT_EQ(remote.calls.size(), 1u) << c.port;
        EXPECT_EQ(remote.calls[0].port, c.expected) << c.port;
        // The log keeps the port as it was typed, so "0x16" is logged as such although 22 is what
        // the call receives.
        EXPECT_TRUE(log.lines.contains(QStringLiteral("port: ") + c.port)) << c.port;
    }
}

TEST(DateTimesSync, FailuresEndInOneRedNoticeAndClearTheBusyFlag) {
    // `fail` makes the remote call throw, `result` makes it return an unsuccessful end. The rows
    // with `reachesServer` false fail earlier, while the settings are loaded or the port is
    // parsed.
    struct Case {
        const char* name;
        std::optional<SSHConfig> config;
        std::function<void()> fail;
        RemoteCommandResult result;
        QString notice; // exact, or a prefix when `prefixOnly`
        // For the port rows only the start is fixed; the rest of the parser's message is left
        // open.
        bool prefixOnly = false;
        bool reachesServer = true;
    };
    SSHConfig badPort = kConfig;
    badPort.port = "22a";
    SSHConfig emptyPort = kConfig;
    emptyPort.port = "";
    // Longer than the 200 characters of output that a notice may quote, so the expected text holds
    // the first 200 and the closing bracket.
    const QString longLine(300, QLatin1Char('x'));
    // In the "date rejected the text" row the output starts with a blank line and has spaces
    // around its message. The notice quotes just the first line with text, trimmed, and leaves out
    // the "Try" line.
    const Case cases[] = {
        {"no settings",
         std::nullopt,
         {},
         {},
         "同步失败: Exception: 请先在SSH设置页面配置连接信息",
         false,
         false},
        {"port is no integer", badPort, {}, {}, "同步失败: FormatException(", true, false},
        {"empty port", emptyPort, {}, {}, "同步失败: FormatException(", true, false},
        {"login refused",
         kConfig,
         [] { throw ssh::AuthenticationFailedError("All authentication methods failed"); },
         {},
         "同步失败: AuthenticationFailedError(All authentication methods failed)"},
        {"exec refused",
         kConfig,
         [] { throw ssh::CommandRefusedError("Failed to execute"); },
         {},
         "同步失败: CommandRefusedError(Failed to execute)"},
        {"not an Error", kConfig, [] { throw std::runtime_error("boom"); }, {}, "同步失败: boom"},
        {"date rejected the text",
         kConfig,
         {},
         {"\n  date: invalid date ‘2024-13-01’  \nTry 'date --help'\n", 1, std::nullopt},
         "同步失败: RemoteCommandError(date exited with status 1: date: invalid date "
         "‘2024-13-01’)"},
        {"not permitted, no output",
         kConfig,
         {},
         {"", 1, std::nullopt},
         "同步失败: RemoteCommandError(date exited with status 1)"},
        {"long output is cut",
         kConfig,
         {},
         {longLine.toUtf8(), 2, std::nullopt},
         "同步失败: RemoteCommandError(date exited with status 2: " + longLine.left(200) + ")"},
    };
    for (const auto& c : cases) {
        FakeRemote remote;
        remote.fail = c.fail;
        remote.result = c.result;
        ScopedServices hooks(remote.hooks(c.config));
        NoticeRecorder notices;
        LogRecorder log;
        DateTimes panel;
        // A failed sync must leave the selection alone, so that the operator can press again
        // without picking anew.
        const LocalDateTime selection = panel.selectedDateTime();
        runTask(panel.syncTimeToServer());

        ASSERT_EQ(notices.notices.size(), 1u) << c.name;
        const PostedNotice& n = notices.notices[0];
        EXPECT_EQ(n.kind, Notices::Kind::Failure) << c.name;
        if (c.prefixOnly) {
            EXPECT_TRUE(n.text.startsWith(c.notice)) << c.name << ": " << n.text.toStdString();
        } else {
            EXPECT_EQ(n.text, c.notice) << c.name;
        }
        // Refused logins and commands count as one call because the fake records before it throws.
        // Bad settings must give none.
        EXPECT_EQ(remote.calls.size(), c.reachesServer ? 1u : 0u) << c.name;
        EXPECT_FALSE(panel.isSyncing()) << c.name;
        EXPECT_EQ(panel.selectedDateTime(), selection) << c.name;
        // The first log line is written before the settings are known, and the host, port and user
        // lines need them.
        if (!c.config) { // nothing after "开始" without settings
            EXPECT_EQ(log.lines, QStringList{"开始"}) << c.name;
        }
        for (const QString& line : log.lines)
            EXPECT_FALSE(line.contains(kConfig.password)) << c.name;
    }
}

// The sync is done only when the server said so: exit status 0, or no exit status at all but
// the server's CLOSE of the channel (under the MAC, so an attacker on the path cannot forge
// it). A signal, or the stream cut after the server's EOF (an attacker lets the genuine EOF
// through and drops the rest: exit status 1 from `date`, CLOSE) or before it, leaves it unknown.
TEST(DateTimesSync, SuccessOnlyWhenTheServerSaidTheCommandEnded) {
    const QString unknown = QStringLiteral("同步失败: OutcomeUnknownError(");
    struct Case {
        const char* name;
        RemoteCommandResult result;
        const char* notice; // nullptr: the success notice
    } cases[] = {
        {"exit status 0",
         {"Tue Mar  5 08:30:00 UTC 2024\n", 0, std::nullopt, 29, CommandEnd::ExitStatus},
         nullptr},
        {"no exit status, the server closed the channel",
         {"Tue Mar  5 08:30:00 UTC 2024\n", std::nullopt, std::nullopt, 29, CommandEnd::ChannelEnd},
         nullptr},
        {"EOF, then the stream cut (no exit status, no close)",
         {"date: cannot set date: Operation not permitted\n", std::nullopt, std::nullopt, 47,
          CommandEnd::EofOnly},
         "同步失败: OutcomeUnknownError(Connection lost after the command's output ended, before "
         "the server closed the channel; whether the server's time was set is unknown)"},
        {"exit signal",
         {"", std::nullopt, QStringLiteral("KILL"), 0, CommandEnd::ExitSignal},
         "同步失败: OutcomeUnknownError(date ended by signal KILL; whether the server's time was "
         "set is unknown)"},
        {"signal name with control characters",
         {"", std::nullopt, QStringLiteral("TE\x1b[2JRM"), 0, CommandEnd::ExitSignal},
         "同步失败: OutcomeUnknownError(date ended by signal TE??2JRM; whether the server's time "
         "was set is unknown)"},
        {"connection lost before the channel's end",
         {"partial", std::nullopt, std::nullopt, 7, CommandEnd::ConnectionLost},
         "同步失败: OutcomeUnknownError(Connection lost before the command ended; whether the "
         "server's time was set is unknown)"},
    };
    for (const Case& c : cases) {
        FakeRemote remote;
        remote.result = c.result;
        ScopedServices hooks(remote.hooks());
        NoticeRecorder notices;
        DateTimes panel;
        runTask(panel.syncTimeToServer());
        ASSERT_EQ(notices.notices.size(), 1u) << c.name;
        if (!c.notice) {
            EXPECT_EQ(notices.notices[0].kind, Notices::Kind::Success) << c.name;
        } else {
            EXPECT_EQ(notices.notices[0].kind, Notices::Kind::Failure) << c.name;
            // The expected text is UTF-8 in a plain char array, so it is converted explicitly
            // before comparing.
            EXPECT_EQ(notices.notices[0].text, QString::fromUtf8(c.notice)) << c.name;
            EXPECT_TRUE(notices.notices[0].text.startsWith(unknown)) << c.name;
        }
        EXPECT_FALSE(panel.isSyncing()) << c.name;
    }
}

TEST(DateTimesSync, WhileBusyASecondPressIsIgnoredAndALatePickIsForTheNextSync) {
    // Not started yet, so the remote call stays open until the test starts it. Everything between
    // those two points happens during a running sync.
    QTimer gate;
    gate.setSingleShot(true);
    FakeRemote remote;
    remote.gate = &gate;
    ScopedServices hooks(remote.hooks());
    NoticeRecorder notices;
    DateTimes panel;
    pick(panel, QDate(2024, 3, 5), QTime(8, 30));

    // The coroutine starts running at the call, not when it is awaited. The task is kept so that
    // the test can wait for its end later.
    auto running = panel.syncTimeToServer();
    // Once the call is recorded its command is fixed, so the later pick can be shown to have no
    // effect on it.
    ASSERT_TRUE(spinUntil([&] { return remote.calls.size() == 1; }));
    EXPECT_TRUE(panel.isSyncing());
    panel._syncTimeToServer();                   // ignored
    // If this press were not ignored, it would wait at the closed gate and runTask() would not
    // come back.
    runTask(panel.syncTimeToServer());           // ignored too, returns at once
    pick(panel, QDate(2025, 1, 2), QTime(3, 4)); // the pickers work during a sync
    EXPECT_TRUE(panel.isSyncing());
    EXPECT_TRUE(notices.notices.empty());

    // Lets the waiting call go on. It fires from the event loop, which the next line runs.
    gate.start(0);
    runTask(std::move(running));
    ASSERT_EQ(remote.calls.size(), 1u);
    EXPECT_EQ(remote.calls[0].command, R"(date -s "2024-03-05 08:30:00.000")");
    ASSERT_EQ(notices.notices.size(), 1u);
    EXPECT_EQ(notices.notices[0].text, "时间同步成功！服务器时间已设置为: 2024-03-05 08:30:00.000");
    EXPECT_FALSE(panel.isSyncing());
    // The pick made during the sync is kept: finishing the sync does not put the sent time back as
    // the selection.
    EXPECT_EQ(panel.selectedText(), "2025-01-02 03:04:00.000");
}

// The notice bar is the window's: a sync that ends after its screen was left still tells.
TEST(DateTimesSync, ASyncThatOutlivesItsPanelStillRunsAndTellsItsOutcome) {
    QTimer gate;
    gate.setSingleShot(true);
    FakeRemote remote;
    remote.gate = &gate;
    ScopedServices hooks(remote.hooks());
    NoticeRecorder notices;

    // Both outcomes are run, since success and failure report their notice separately and neither
    // may depend on the panel.
    for (bool failing : {false, true}) {
        // The recorder, the gate and the fake serve both rounds, so what the first one recorded
        // has to go before the counts are checked again.
        notices.notices.clear();
        remote.calls.clear();
        remote.fail = failing ? std::function<void()>([] { throw ssh::CommandRefusedError("x"); })
                              : std::function<void()>();
        auto panel = std::make_unique<DateTimes>();
        // Built now, because the panel is gone by the time the command is compared.
        const QString command = "date -s \"" + panel->selectedText() + "\"";
        auto running = panel->syncTimeToServer();
        ASSERT_TRUE(spinUntil([&] { return remote.calls.size() == 1; }));
        // Destroys the panel while its sync is suspended at the gate. From here on the coroutine
        // has to manage with what it holds itself; touching a member of the panel would be a use
        // after free.
        panel.reset();
        gate.start(0);
        runTask(std::move(running));
        EXPECT_EQ(remote.calls[0].command, command);
        ASSERT_EQ(notices.notices.size(), 1u) << (failing ? "failure" : "success");
        EXPECT_TRUE(notices.notices[0].text.startsWith(failing ? "同步失败: " : "时间同步成功！"))
            << notices.notices[0].text.toStdString();
    }
}

} // namespace
