// Real servers against sshclock-time, one row each: login shells, noisy dotfiles, BusyBox's
// date, a zone in the other half of daylight saving, a date that stalls while sshd stays alive,
// the session killed after the set, sudo that remembers no password, a gigabyte of output.
// Each row runs the tool against an sshd with the fake clock and holds what the fake clock
// really did (its sets, its skew, its hardware-clock runs) against what the tool said.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>

#include <sys/resource.h>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include "clock_math.h"
#include "fake_clock_support.h"
#include "interop_support.h"

namespace sshclock::testing {
namespace {

using clock::kNsPerMs;
using clock::kNsPerSecond;

struct ToolRun {
    int exitCode = -1;
    QString out, err;
    qint64 elapsedMs = 0;
    QString lastErrLine() const { return err.trimmed().split('\n').last(); }
    QJsonObject json() const { return QJsonDocument::fromJson(out.toUtf8()).object(); }
};

ToolRun runTool(const QStringList& args, const QByteArray& stdinText) {
    QProcess p;
    QElapsedTimer t;
    t.start();
    p.start(QStringLiteral(SSHCLOCK_TIME_PATH), args);
    EXPECT_TRUE(p.waitForStarted(10000));
    p.write(stdinText);
    p.closeWriteChannel();
    EXPECT_TRUE(p.waitForFinished(120000));
    return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()),
            QString::fromUtf8(p.readAllStandardError()), t.elapsed()};
}

std::int64_t utcNs(int y, int mo, int d, int h, int mi, int s) {
    return clock::nsFromCivil(clock::CivilDateTime{y, mo, d, h, mi, s, 0});
}

struct ServerRow {
    const char* name;
    QStringList peer; // fixture arguments besides --fake-clock
    QStringList tool; // sshclock-time's arguments after HOST PORT USER
    int exitCode;
    const char* error; // what the error starts with; "" when ok
    // What the server's fake clock really did.
    int sets;                             // sets it recorded
    std::optional<std::int64_t> targetNs; // the instant the (first) set asked for
    std::optional<double> skewAfterMs;    // server − real afterwards
    double skewToleranceMs;
    int hwclockRuns; // hardware-clock writes (all through sudo, all ok)
    // Anything else the row holds.
    std::function<void(const ToolRun&, const QJsonObject&)> more = {};
};

class ClockServers : public InteropTest, public ::testing::WithParamInterface<ServerRow> {};

TEST_P(ClockServers, WhatTheClockDidIsWhatTheToolSaid) {
    const ServerRow& row = GetParam();
    auto peer = TestPeer::startSshd(QStringList{"--fake-clock"} + row.peer);
    FakeClock clock(*peer);
    ASSERT_TRUE(clock.valid());
    // The row's options go before HOST PORT USER, its action after them.
    QStringList args{"--known-hosts", knownHosts(), "--json"}, action;
    for (const QString& a : row.tool)
        (a.startsWith("--") ? args : action) << a;
    args << peer->host() << QString::number(peer->port()) << peer->user();
    const ToolRun run = runTool(args + action, testPassword().toUtf8() + "\n");
    const QJsonObject o = run.json();
    const std::string said = run.out.toStdString() + run.err.toStdString();

    // What the tool said.
    EXPECT_EQ(run.exitCode, row.exitCode) << said;
    EXPECT_EQ(run.out.count('\n'), 1) << "one JSON line: " << said;
    if (*row.error) {
        EXPECT_EQ(o["ok"], false) << said;
        EXPECT_TRUE(o["error"].toString().startsWith(row.error)) << said;
        EXPECT_EQ(run.lastErrLine(), o["error"].toString()) << said;
    } else {
        EXPECT_EQ(o["ok"], true) << said;
    }
    // What the clock did.
    const QJsonArray sets = clock.sets();
    EXPECT_EQ(sets.size(), row.sets) << said;
    if (row.targetNs && !sets.isEmpty()) {
        EXPECT_EQ(sets[0].toObject()["target_ns"].toInteger(), *row.targetNs)
            << QJsonDocument(sets[0].toObject()).toJson().toStdString();
    }
    if (row.skewAfterMs) {
        EXPECT_NEAR(double(clock.skewNs()) / double(kNsPerMs), *row.skewAfterMs,
                    row.skewToleranceMs)
            << said;
    }
    const QJsonArray runs = clock.hwclockRuns();
    EXPECT_EQ(runs.size(), row.hwclockRuns) << said;
    for (const QJsonValue& r : runs) {
        EXPECT_EQ(r.toObject()["ok"].toBool(), !row.peer.contains("--clock-hwclock"));
        EXPECT_EQ(r.toObject()["euid"].toInt(), 0);
    }
    EXPECT_FALSE(run.err.contains("sshclock-pw")) << said;
    if (row.more)
        row.more(run, o);
}

// Every set lands where it was asked, in every login shell, the hardware clock too.
QStringList shell(const char* name) {
    return {"--user", QString("sshclock-sh-") + name, "--login-shell", "--clock-skew", "300"};
}

void ntpIsKnown(const ToolRun& run, const QJsonObject& o) {
    // The probe's NTP question parsed in the login shell (csh could not read "2>/dev/null").
    EXPECT_EQ(o["ntp"], false) << run.out.toStdString();
    EXPECT_EQ(o["seconds_only"], false);
}

const std::int64_t k2024 = utcNs(2024, 3, 5, 8, 30, 0);

// The rows that need no login shell of their own log in as one of this table's users anyway
// (the command then runs in /bin/sh): its sudo rule is its own, so they never wait for the
// shared test user's.
constexpr const char* kOwnUser = "sshclock-sh-dash";

INSTANTIATE_TEST_SUITE_P(
    Servers, ClockServers,
    ::testing::Values(
        ServerRow{"ShellBash",
                  shell("bash"),
                  {"--hwclock", "now"},
                  0,
                  "",
                  1,
                  {},
                  0.0,
                  100.0,
                  1,
                  ntpIsKnown},
        ServerRow{"ShellDash",
                  shell("dash"),
                  {"--hwclock", "now"},
                  0,
                  "",
                  1,
                  {},
                  0.0,
                  100.0,
                  1,
                  ntpIsKnown},
        ServerRow{"ShellFish",
                  shell("fish"),
                  {"--hwclock", "now"},
                  0,
                  "",
                  1,
                  {},
                  0.0,
                  100.0,
                  1,
                  ntpIsKnown},
        ServerRow{"ShellTcsh",
                  shell("tcsh"),
                  {"--hwclock", "now"},
                  0,
                  "",
                  1,
                  {},
                  0.0,
                  100.0,
                  1,
                  ntpIsKnown},
        ServerRow{"ShellZsh",
                  shell("zsh"),
                  {"--hwclock", "now"},
                  0,
                  "",
                  1,
                  {},
                  0.0,
                  100.0,
                  1,
                  ntpIsKnown},
        // A .bashrc banner is not the set's line; a 1.2 s slow init is not the clock's delay.
        ServerRow{"DotfileBanner",
                  {"--user", "sshclock-rc-banner", "--login-shell", "--clock-zone", "+0000"},
                  {"set", "2024-03-05 08:30:00"},
                  0,
                  "",
                  1,
                  k2024,
                  {},
                  0.0,
                  0,
                  [](const ToolRun&, const QJsonObject& o) {
                      EXPECT_LT(std::abs(o["residual_ms"].toDouble()), 100.0);
                  }},
        ServerRow{"DotfileSlowInit",
                  {"--user", "sshclock-rc-slow", "--login-shell", "--clock-zone", "+0000"},
                  {"set", "2024-03-05 08:30:00"},
                  0,
                  "",
                  1,
                  k2024,
                  {},
                  0.0,
                  0,
                  [](const ToolRun&, const QJsonObject& o) {
                      EXPECT_LT(std::abs(o["residual_ms"].toDouble()), 100.0);
                  }},
        // A bare "3" from .bashrc is no seconds-only reading: a right clock stays right.
        ServerRow{"DotfileBareNumber",
                  {"--user", "sshclock-rc-number", "--login-shell"},
                  {"now"},
                  0,
                  "",
                  1,
                  {},
                  0.0,
                  50.0,
                  0,
                  [](const ToolRun&, const QJsonObject& o) {
                      EXPECT_EQ(o["seconds_only"], false);
                      EXPECT_LT(std::abs(o["offset_ms"].toDouble()), 50.0);
                  }},
        // BusyBox: whole seconds (its date refuses "…00.500"), said to be to the second.
        ServerRow{"BusyBoxSetText",
                  {"--user", kOwnUser, "--clock-mode", "busybox", "--clock-skew", "-42.5",
                   "--clock-zone", "+0000"},
                  {"set", "2027-01-01 00:00:00.500"},
                  0,
                  "",
                  1,
                  utcNs(2027, 1, 1, 0, 0, 0),
                  {},
                  0.0,
                  0,
                  [](const ToolRun&, const QJsonObject& o) {
                      EXPECT_EQ(o["set_text"], "2027-01-01 00:00:00");
                      EXPECT_EQ(o["seconds_only"], true);
                  }},
        // BusyBox now: aimed on the server at the whole second, after the login and sudo.
        ServerRow{"BusyBoxNow",
                  {"--user", kOwnUser, "--clock-mode", "busybox", "--clock-skew", "-42.5"},
                  {"now"},
                  0,
                  "",
                  1,
                  {},
                  0.0,
                  1000.0,
                  0,
                  [](const ToolRun&, const QJsonObject& o) { EXPECT_EQ(o["seconds_only"], true); }},
        // July in New York (EDT, −4 h) while the probe sees December (EST, −5 h).
        ServerRow{"ZoneInTheOtherDaylightSavingHalf",
                  {"--user", kOwnUser, "--clock-zone", "America/New_York"},
                  {"set", "2027-07-01 12:00:00"},
                  0,
                  "",
                  1,
                  utcNs(2027, 7, 1, 16, 0, 0),
                  {},
                  0.0,
                  0,
                  [](const ToolRun&, const QJsonObject& o) {
                      EXPECT_LT(std::abs(o["residual_ms"].toDouble()), 100.0);
                  }},
        // A date that never answers while sshd answers every keep-alive: the overall bound.
        ServerRow{"StalledDate",
                  {"--user", kOwnUser, "--clock-mode", "stall"},
                  {"show"},
                  1,
                  "TimeoutError(The command did not end within 30000 ms)",
                  0,
                  {},
                  0.0,
                  0.0,
                  0,
                  [](const ToolRun& run, const QJsonObject&) {
                      EXPECT_GE(run.elapsedMs, 29000);
                      EXPECT_LT(run.elapsedMs, 45000);
                  }},
        // The session killed right after the set: the clock moved, the tool says "unknown"
        // and what the clock read afterwards; the hardware clock never ran (the stand-in waits
        // for the session's sshd to be gone, so the script dies at its next write), and the tool
        // does not claim either way whether it did.
        ServerRow{"SessionKilledAfterTheSet",
                  {"--user", kOwnUser, "--clock-kill-after-set", "--clock-skew", "-300"},
                  {"--hwclock", "now"},
                  1,
                  "OutcomeUnknownError(",
                  1,
                  {},
                  0.0,
                  100.0,
                  0,
                  [](const ToolRun& run, const QJsonObject& o) {
                      EXPECT_TRUE(o["error"].toString().contains(
                          "whether the time changed is unknown; read the server's clock (read "
                          "afterwards, the server's clock is"))
                          << run.out.toStdString();
                      EXPECT_EQ(o["steps"].toArray()[0].toObject()["outcome_unknown"], true);
                      const QJsonObject hwclock = o["steps"].toArray()[1].toObject();
                      EXPECT_EQ(hwclock["outcome_unknown"], true) << run.out.toStdString();
                      EXPECT_TRUE(hwclock["ran"].isNull()) << run.out.toStdString();
                      EXPECT_TRUE(hwclock["ok"].isNull()) << run.out.toStdString();
                  }},
        // sudo that remembers nothing (timestamp_timeout=0): each step is given the password.
        ServerRow{
            "SudoTimestampTimeoutZero",
            {"--user", "sshclock-sh-zsh", "--login-shell", "--sudo", "stig", "--clock-skew", "-20"},
            {"--hwclock", "now"},
            0,
            "",
            1,
            {},
            0.0,
            100.0,
            1,
            [](const ToolRun&, const QJsonObject& o) {
                EXPECT_EQ(o["steps"].toArray()[1].toObject()["ok"], true);
            }},
        // A hardware clock that cannot be written: the system time is set, the run fails.
        ServerRow{"HardwareClockNotWritten",
                  {"--user", kOwnUser, "--clock-hwclock", "fail", "--clock-skew", "30"},
                  {"--hwclock", "now"},
                  1,
                  "HwclockError(系统时间已设置，但硬件时钟未写入: hwclock: Cannot access the "
                  "Hardware Clock via any known method.)",
                  1,
                  {},
                  0.0,
                  100.0,
                  1,
                  [](const ToolRun&, const QJsonObject& o) {
                      EXPECT_EQ(o["steps"].toArray()[0].toObject()["ok"], true);
                      EXPECT_EQ(o["steps"].toArray()[1].toObject()["ok"], false);
                      EXPECT_LT(std::abs(o["residual_ms"].toDouble()), 100.0);
                  }},
        // Near and before 1970 the read-back is read as what it is.
        ServerRow{"SetNear1970",
                  {"--user", kOwnUser, "--clock-zone", "+0000"},
                  {"set", "1970-01-01 00:00:05"},
                  0,
                  "",
                  1,
                  utcNs(1970, 1, 1, 0, 0, 5),
                  {},
                  0.0,
                  0,
                  [](const ToolRun&, const QJsonObject& o) {
                      EXPECT_LT(std::abs(o["residual_ms"].toDouble()), 100.0);
                  }},
        ServerRow{"SetBefore1970",
                  {"--user", kOwnUser, "--clock-zone", "+0000"},
                  {"set", "1969-12-31 23:59:50.250"},
                  0,
                  "",
                  1,
                  utcNs(1969, 12, 31, 23, 59, 50) + 250 * kNsPerMs,
                  {},
                  0.0,
                  0,
                  [](const ToolRun&, const QJsonObject& o) {
                      EXPECT_LT(std::abs(o["residual_ms"].toDouble()), 100.0);
                  }},
        // A gigabyte from a broken date: capped at a few KiB, in a few MiB of memory.
        ServerRow{"GigabyteReading",
                  {"--user", kOwnUser, "--clock-mode", "flood"},
                  {"show"},
                  1,
                  "ClockReadError(the server printed more than 8 KiB",
                  0,
                  {},
                  0.0,
                  0.0,
                  0,
                  [](const ToolRun& run, const QJsonObject&) {
                      EXPECT_LT(run.elapsedMs, 20000);
                      struct rusage after {};
                      getrusage(RUSAGE_CHILDREN, &after);
                      // ru_maxrss in KiB: the largest child so far, the tool among them.
                      EXPECT_LT(after.ru_maxrss, 200 * 1024);
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace sshclock::testing
