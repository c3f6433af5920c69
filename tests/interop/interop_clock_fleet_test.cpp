// sshclock-time against a fleet of real sshds with fake server clocks: many targets at once in
// every target form (USER@HOST:PORT, an alias of an ssh_config file, IPv6 loopback, the hosts
// of an inventory made by the real ansible-inventory), where a closed port, a changed host key,
// a server whose date refuses even root and an address that never answers (its ConnectTimeout)
// each fail alone on their own line while the others are set; an interrupt that hangs up a
// stalled server; and the Ansible playbook of docs/fleet.md run by the real ansible-playbook.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <memory>
#include <vector>

#include <sys/types.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QThread>

#include "blackholed_port.h"
#include "closed_port.h"
#include "event_loop.h"
#include "fake_clock_support.h"
#include "interop_support.h"
#include "tool_run.h"

namespace sshclock::testing {
namespace {

void writeText(const QString& path, const QByteArray& text) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(text);
}

// Where the installed-by-CI tools are; a missing one fails the test, it never skips it.
QString requireProgram(const char* name) {
    for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
        const QString path = QString::fromLatin1(dir) + "/" + name;
        if (QFile::exists(path))
            return path;
    }
    ADD_FAILURE() << name << " is not installed (scripts/install-deps.sh --test installs "
                  << "ansible-core)";
    return {};
}

// A server set to now: its true clock (the fake clock's skew) lies within the residual's own
// bound, the tool's promise however busy the machine; and it is near zero, far below any real
// mistake (the interop tests' 100 ms: a loaded machine's round trips are in the bound, not here).
void expectSetWithinItsBound(const QJsonObject& o, const TestPeer& p, const QString& what) {
    const double truthMs = double(FakeClock(p).skewNs()) / 1e6;
    ASSERT_TRUE(o["residual_bound_ms"].isDouble()) << what.toStdString();
    EXPECT_LE(std::abs(truthMs - o["residual_ms"].toDouble()),
              o["residual_bound_ms"].toDouble() + 0.002)
        << what.toStdString() << ": truth " << truthMs << " ms";
    EXPECT_NEAR(truthMs, 0.0, 100.0) << what.toStdString();
}

class ClockFleet : public InteropTest {
protected:
    ToolRun runTime(const QStringList& args) const {
        return runProgram(QStringLiteral(SSHCLOCK_TIME_PATH),
                          QStringList{"--known-hosts", knownHosts()} + args,
                          testPassword().toUtf8() + "\n", 120000);
    }
    static QString at(const TestPeer& p) {
        return QString("%1@127.0.0.1:%2").arg(p.user()).arg(p.port());
    }
};

TEST_F(ClockFleet, EveryServerIsSetWhileEachFailureStaysOnItsOwnLine) {
    // Four good servers, far apart, one of them also on ::1; then the three that must fail.
    std::vector<std::unique_ptr<TestPeer>> good;
    const char* skews[] = {"300", "-3600", "86400", "-2"};
    for (const char* skew : skews) {
        QStringList args{"--fake-clock", "--clock-skew", skew};
        if (good.size() == 2)
            args << "-o"
                 << "ListenAddress=[::1]:%PORT%";
        good.push_back(TestPeer::startSshd(args));
    }
    const quint16 v6Port = good[2]->port();
    auto refusing = TestPeer::startSshd({"--fake-clock", "--clock-mode", "refuse"});
    auto rekeyed = TestPeer::startSshd({"--fake-clock", "--host-key-algorithms", "ssh-ed25519"});
    const ClosedPort closedPort;
    ASSERT_NE(closedPort.port, 0);
    const quint16 closed = closedPort.port;
    // The changed key: another ed25519 key on record for that server.
    const QStringList alt = rekeyed->publicKeyLine("ed25519-alt").split(' ');
    writeText(knownHosts(),
              QString("[127.0.0.1]:%1 %2 %3\n").arg(rekeyed->port()).arg(alt[0], alt[1]).toUtf8());
    // good[1] by an alias of an ssh_config file.
    const QString config = tempPath("ssh_config");
    // clock-hole: an address whose connects are never answered, bounded by its ConnectTimeout.
    BlackholedPort hole;
    ASSERT_TRUE(hole.ok);
    writeText(config, QString("Host clock-b\n  HostName 127.0.0.1\n  Port %1\n  User %2\n"
                              "Host clock-hole\n  HostName 127.0.0.1\n  Port %3\n"
                              "  ConnectTimeout 2\n"
                              "Host *\n  ServerAliveInterval 30\n")
                          .arg(good[1]->port())
                          .arg(good[1]->user())
                          .arg(hole.port)
                          .toUtf8());

    const QStringList targets{at(*good[0]),
                              "clock-b",
                              QString("%1@[::1]:%2").arg(good[2]->user()).arg(v6Port),
                              QString("%1@127.0.0.1:%2").arg(refusing->user()).arg(closed),
                              at(*refusing),
                              at(*rekeyed),
                              at(*good[3]),
                              "clock-hole"};
    const ToolRun run = runTime(QStringList{"-F", config, "--json", "now"} + targets);
    EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
    EXPECT_EQ(run.lastErrLine(), "4 ok, 4 failed");
    const QList<QJsonObject> lines = run.jsonLines();
    ASSERT_EQ(lines.size(), targets.size()) << run.out.toStdString();
    for (int i = 0; i < targets.size(); ++i)
        EXPECT_EQ(lines[i]["target"].toString(), targets[i]) << "in the order given";

    // Each good server was read, set and read back, whatever its skew and form.
    const int goodAt[] = {0, 1, 2, 6};
    for (int k = 0; k < 4; ++k) {
        const QJsonObject& o = lines[goodAt[k]];
        EXPECT_EQ(o["ok"], true) << o["error"].toString().toStdString();
        EXPECT_EQ(o["user"], "sshclock-test");
        EXPECT_EQ(o["port"].toInt(), int(good[k]->port()));
        // The skew before the set is the offset's truth: inside the reading's bound.
        EXPECT_LE(std::abs(o["offset_ms"].toDouble() - QString(skews[k]).toDouble() * 1000.0),
                  o["offset_bound_ms"].toDouble() + 0.002)
            << targets[goodAt[k]].toStdString();
        expectSetWithinItsBound(o, *good[k], targets[goodAt[k]]);
        EXPECT_EQ(FakeClock(*good[k]).sets().size(), 1);
    }
    EXPECT_EQ(lines[1]["host"], "127.0.0.1");
    EXPECT_EQ(lines[2]["host"], "::1");
    EXPECT_EQ(lines[0]["host"], "127.0.0.1");

    // The four failures, each in its own words.
    EXPECT_EQ(lines[3]["ok"], false);
    EXPECT_TRUE(lines[3]["error"].toString().startsWith("SocketException(Connection refused"))
        << lines[3]["error"].toString().toStdString();
    EXPECT_EQ(lines[4]["ok"], false);
    EXPECT_EQ(lines[4]["error"], "ClockSetError(date exited with status 1: date: cannot set "
                                 "date: Operation not permitted)");
    EXPECT_NE(lines[4]["offset_ms"], QJsonValue::Null) << "the reading before the set is kept";
    EXPECT_EQ(lines[5]["ok"], false);
    EXPECT_EQ(lines[5]["error"],
              "AuthenticationAbortedError(Connection closed before authentication)");
    EXPECT_TRUE(FakeClock(*rekeyed).sets().isEmpty());
    EXPECT_EQ(lines[7]["error"], QString("SocketException(Connection timed out, address = "
                                         "127.0.0.1, port = %1)")
                                     .arg(hole.port));
    EXPECT_TRUE(rekeyed->serverLogLines("Accepted password").isEmpty())
        << "the password went to a server whose key changed";
    // The changed key's warning names its target on every line.
    EXPECT_TRUE(run.err.contains(
        at(*rekeyed) +
        QString(": @  WARNING: THE HOST KEY OF [127.0.0.1]:%1 HAS CHANGED!").arg(rekeyed->port())))
        << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(at(*rekeyed) + ": and connect again")) << run.err.toStdString();
    EXPECT_FALSE(run.err.contains("sshclock-pw"));
    EXPECT_FALSE(run.out.contains("sshclock-pw"));
}

TEST_F(ClockFleet, TextLinesNameEachTargetAndShowReadsWithoutSetting) {
    auto a = TestPeer::startSshd({"--fake-clock", "--clock-skew", "5", "--clock-zone", "+0800"});
    auto b = TestPeer::startSshd({"--fake-clock", "--clock-mode", "busybox"});
    const ToolRun run = runTime({"--parallel", "1", "show", at(*a), at(*b)});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const QStringList lines = run.out.split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2) << run.out.toStdString();
    ASSERT_TRUE(lines[0].startsWith(at(*a) + ": offset_ms: +")) << lines[0].toStdString();
    EXPECT_NEAR(lines[0].section("offset_ms: +", 1).section(',', 0, 0).toDouble(), 5000.0, 100.0);
    EXPECT_TRUE(lines[0].contains(", zone: +0800, ntp: ")) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].contains("(read to the second)")) << lines[1].toStdString();
    EXPECT_FALSE(lines[0].contains("residual_ms"));
    EXPECT_EQ(run.lastErrLine(), "2 ok, 0 failed");
    EXPECT_TRUE(FakeClock(*a).sets().isEmpty());
}

// A person types slowly: every target that asks meanwhile waits for the one line, however
// long it takes (past the turns' lease), and no second read of stdin finds its end instead.
TEST_F(ClockFleet, OneSlowPasswordLineServesEveryTarget) {
    auto a = TestPeer::startSshd({"--fake-clock"});
    auto b = TestPeer::startSshd({"--fake-clock"});
    QProcess p;
    p.start(QStringLiteral(SSHCLOCK_TIME_PATH),
            {"--known-hosts", knownHosts(), "--json", "show", at(*a), at(*b)});
    ASSERT_TRUE(p.waitForStarted(10000));
    QThread::msleep(4000);
    p.write(testPassword().toUtf8() + "\n");
    p.closeWriteChannel();
    ASSERT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    const ToolRun run{p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()), {}};
    for (const QJsonObject& o : run.jsonLines())
        EXPECT_EQ(o["ok"], true) << o["error"].toString().toStdString();
    EXPECT_EQ(a->serverLogLines("Accepted password").size(), 1);
    EXPECT_EQ(b->serverLogLines("Accepted password").size(), 1);
}

// Ctrl-C during a fleet run: a server whose date hangs is hung up at once (nothing was set
// there), the server already done keeps its result, and the run ends long before the stalled
// call's own 30 s bound instead of waiting for it.
TEST_F(ClockFleet, AnInterruptHangsUpAStalledServerAndKeepsTheOthersResults) {
    auto good = TestPeer::startSshd({"--fake-clock", "--clock-skew", "40"});
    auto stalled = TestPeer::startSshd({"--fake-clock", "--clock-mode", "stall"});
    QProcess p;
    p.start(QStringLiteral(SSHCLOCK_TIME_PATH),
            {"--known-hosts", knownHosts(), "--json", "now", at(*good), at(*stalled)});
    ASSERT_TRUE(p.waitForStarted(10000));
    p.write(testPassword().toUtf8() + "\n");
    p.closeWriteChannel();
    // The good server's line comes first (the order given); by then the stalled one has logged
    // in too (both log in at once) and waits in its date.
    QByteArray out;
    QElapsedTimer waited;
    waited.start();
    while (!out.contains('\n') && waited.elapsed() < 60000 && p.state() == QProcess::Running) {
        p.waitForReadyRead(200);
        out += p.readAllStandardOutput();
    }
    ASSERT_TRUE(out.contains('\n')) << p.readAllStandardError().toStdString();
    ASSERT_TRUE(
        spinUntil([&] { return !stalled->serverLogLines("Accepted password").isEmpty(); }, 20000));
    QThread::msleep(500);
    ASSERT_EQ(p.state(), QProcess::Running);
    QElapsedTimer stopping;
    stopping.start();
    ASSERT_EQ(::kill(pid_t(p.processId()), SIGINT), 0);
    ASSERT_TRUE(p.waitForFinished(25000)) << "the stalled call ran on to its own bound";
    EXPECT_LT(stopping.elapsed(), 15000);
    out += p.readAllStandardOutput();
    const QString err = QString::fromUtf8(p.readAllStandardError());
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << "the first interrupt ends the run, not "
                                                       "the program";
    EXPECT_EQ(p.exitCode(), 1);
    const ToolRun run{p.exitCode(), QString::fromUtf8(out), err};
    const QList<QJsonObject> lines = run.jsonLines();
    ASSERT_EQ(lines.size(), 2) << run.out.toStdString();
    EXPECT_EQ(lines[0]["ok"], true) << lines[0]["error"].toString().toStdString();
    EXPECT_EQ(lines[1]["ok"], false);
    EXPECT_EQ(lines[1]["error"],
              "CancelledError(the run was stopped before this server's clock was set)");
    EXPECT_EQ(lines[1]["steps"].toArray()[0].toObject()["ran"], false);
    EXPECT_TRUE(FakeClock(*stalled).sets().isEmpty());
    EXPECT_TRUE(err.contains("interrupted: stopping")) << err.toStdString();
    EXPECT_EQ(run.lastErrLine(), "1 ok, 1 failed");
}

TEST_F(ClockFleet, AnInventoryMadeByAnsibleInventorySetsOnlyTheLimitedGroup) {
    const QString inventoryTool = requireProgram("ansible-inventory");
    ASSERT_FALSE(inventoryTool.isEmpty());
    auto w1 = TestPeer::startSshd({"--fake-clock", "--clock-skew", "120"});
    auto w2 = TestPeer::startSshd({"--fake-clock", "--clock-skew", "-45"});
    auto d1 = TestPeer::startSshd({"--fake-clock", "--clock-skew", "600"});
    const QString ini = tempPath("hosts.ini");
    writeText(ini, QString("[web]\nw1 ansible_host=127.0.0.1 ansible_port=%1\n"
                           "w2 ansible_host=127.0.0.1 ansible_port=%2\n"
                           "[db]\nd1 ansible_host=127.0.0.1 ansible_port=%3\n"
                           "[all:vars]\nansible_user=sshclock-test\n")
                       .arg(w1->port())
                       .arg(w2->port())
                       .arg(d1->port())
                       .toUtf8());
    QProcess inv;
    inv.setWorkingDirectory(_dir.path());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", _dir.path());
    inv.setProcessEnvironment(env);
    inv.start(inventoryTool, {"-i", ini, "--list", "--output", tempPath("inv.json")});
    ASSERT_TRUE(inv.waitForFinished(120000));
    ASSERT_EQ(inv.exitCode(), 0) << inv.readAllStandardError().toStdString();

    const ToolRun run =
        runTime({"--inventory", tempPath("inv.json"), "--limit", "web", "--json", "now"});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const QList<QJsonObject> lines = run.jsonLines();
    ASSERT_EQ(lines.size(), 2) << run.out.toStdString();
    EXPECT_EQ(lines[0]["target"], "w1");
    EXPECT_EQ(lines[1]["target"], "w2");
    EXPECT_EQ(lines[1]["port"].toInt(), int(w2->port()));
    EXPECT_EQ(lines[1]["user"], "sshclock-test");
    expectSetWithinItsBound(lines[0], *w1, "w1");
    expectSetWithinItsBound(lines[1], *w2, "w2");
    EXPECT_EQ(FakeClock(*d1).skewNs(), 600LL * 1000000000LL) << "outside the limit";
    EXPECT_TRUE(d1->serverLogLines("Connection from").isEmpty());

    // A limit the inventory does not have is a wrong argument: nothing connects.
    const ToolRun wrong =
        runTime({"--inventory", tempPath("inv.json"), "--limit", "nosuch", "now"});
    EXPECT_EQ(wrong.exitCode, 2);
    EXPECT_TRUE(wrong.lastErrLine().startsWith("TargetError(")) << wrong.err.toStdString();
}

// The playbook of docs/fleet.md, as it is written there, with the password from a vars file
// (never a command line).
TEST_F(ClockFleet, TheDocumentedPlaybookSetsTheGroupAndReadsTheJsonLinesBack) {
    const QString playbookTool = requireProgram("ansible-playbook");
    ASSERT_FALSE(playbookTool.isEmpty());
    auto w1 = TestPeer::startSshd({"--fake-clock", "--clock-skew", "-30"});
    auto w2 = TestPeer::startSshd({"--fake-clock", "--clock-skew", "75"});
    const QString ini = tempPath("hosts.ini");
    writeText(ini, QString("[web]\nweb1 ansible_host=127.0.0.1 ansible_port=%1\n"
                           "web2 ansible_host=127.0.0.1 ansible_port=%2\n"
                           "[web:vars]\nansible_user=sshclock-test\n")
                       .arg(w1->port())
                       .arg(w2->port())
                       .toUtf8());
    const QString secrets = tempPath("secrets.json");
    writeText(secrets, QJsonDocument(QJsonObject{{"sshclock_password", testPassword()}}).toJson());
    QFile::setPermissions(secrets, QFile::ReadOwner | QFile::WriteOwner);
    const QString extra = QJsonDocument(QJsonObject{{"sshclock_time", SSHCLOCK_TIME_PATH},
                                                    {"sshclock_time_options",
                                                     QJsonArray{"--known-hosts", knownHosts()}},
                                                    {"inventory_json", tempPath("inv.json")}})
                              .toJson(QJsonDocument::Compact);
    QProcess play;
    play.setWorkingDirectory(_dir.path());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", _dir.path());
    env.insert("ANSIBLE_NOCOLOR", "1");
    play.setProcessEnvironment(env);
    play.start(playbookTool,
               {"-i", ini, "-e", "@" + secrets, "-e", extra,
                QString::fromUtf8(SSHCLOCK_SOURCE_DIR_COMPILED "/docs/fleet/sync-clocks.yml")});
    ASSERT_TRUE(play.waitForFinished(180000));
    const QString out = QString::fromUtf8(play.readAllStandardOutput());
    ASSERT_EQ(play.exitCode(), 0) << out.toStdString() << play.readAllStandardError().toStdString();
    // The playbook's own summary of what it read back, one line per server.
    EXPECT_TRUE(out.contains("web1: set, residual")) << out.toStdString();
    EXPECT_TRUE(out.contains("web2: set, residual")) << out.toStdString();
    EXPECT_FALSE(out.contains("sshclock-pw"));
    for (const TestPeer* p : {w1.get(), w2.get()})
        EXPECT_NEAR(double(FakeClock(*p).skewNs()) / 1e6, 0.0, 100.0);
}

} // namespace
} // namespace sshclock::testing
