#include "peer_fixture.h"

#include <csignal>
#include <iostream>
#include <pwd.h>
#include <stdexcept>
#include <sys/types.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QProcessEnvironment>

namespace sshclock::testing {
namespace {

// The first run also generates the host keys, and a server with a sudo rule first waits for
// the rule's lock (sshd_fixture.py's SUDO_LOCK_WAIT_S, 240 s) while others hold it: wait past
// that, within the tests' own 300 s.
constexpr int kStartTimeoutMs = 250000;
constexpr int kStopTimeoutMs = 5000;
const char* const kTestUser = "sshclock-test";

// The servers of this test process that hold the sudo rule's lock shared, for as long as they
// run. A second such server is told so, and takes the lock at once instead of queueing behind
// a server of another test that waits to hold it alone (which would wait for the first).
int gSharedRuleHolders = 0;

// Whether sshd_fixture.py with these arguments holds the lock shared: the plain "password"
// rule, the default with a fake clock.
bool takesSharedRule(const QString& script, const QStringList& args) {
    if (script != QLatin1String("sshd_fixture.py") || !args.contains("--fake-clock"))
        return false;
    const qsizetype sudo = args.indexOf("--sudo");
    return sudo < 0 || (sudo + 1 < args.size() && args[sudo + 1] == QLatin1String("password"));
}

QString peersDir() {
    const QByteArray source = qgetenv("SSHCLOCK_SOURCE_DIR");
    if (!source.isEmpty())
        return QString::fromLocal8Bit(source) + "/tests/interop/peers";
    return QStringLiteral(SSHCLOCK_INTEROP_PEERS_DIR);
}

// The compiled date for a fake-clock server's plain reads (sshd_fixture.py --fast-date), unless
// SSHCLOCK_PYTHON_DATE=1 asks for the Python stand-in alone (to compare the two).
QStringList fastDateArguments(const QString& script, const QStringList& args) {
    if (script != QLatin1String("sshd_fixture.py") || !args.contains("--fake-clock") ||
        args.contains("--fast-date") || qgetenv("SSHCLOCK_PYTHON_DATE") == "1")
        return {};
    return {QStringLiteral("--fast-date"), QStringLiteral(SSHCLOCK_FAST_DATE_PATH)};
}

QString readWholeFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll());
}

} // namespace

QString testPassword() {
    return QString::fromUtf8("sshclock-pw-\xc3\x96"
                             "1");
}

QString testPeerProblem() {
    const QString fix = QStringLiteral(" (run scripts/setup-test-peers.sh as root)");
    if (!QFileInfo::exists("/usr/sbin/sshd"))
        return "no /usr/sbin/sshd: install openssh-server (scripts/install-deps.sh --test)";
    if (getpwnam(kTestUser) == nullptr)
        return QString("no test user %1").arg(kTestUser) + fix;
    if (!QFileInfo(QStringLiteral("/run/sshd")).isDir())
        return "no /run/sshd, sshd's privilege-separation directory" + fix;
    if (geteuid() != 0)
        return QStringLiteral("the private sshd needs root");
    if (!QFileInfo::exists(peersDir() + "/sshd_fixture.py"))
        return "peer scripts not found in " + peersDir();
    return {};
}

bool mayskipWithoutPeers() {
    return geteuid() != 0 && qEnvironmentVariableIsEmpty("CI");
}

std::unique_ptr<TestPeer> TestPeer::startSshd(const QStringList& args) {
    return start(QStringLiteral("sshd_fixture.py"), args);
}

std::unique_ptr<TestPeer> TestPeer::startAsyncSsh(const QStringList& args) {
    return start(QStringLiteral("asyncssh_server.py"), args);
}

std::unique_ptr<TestPeer> TestPeer::start(const QString& script, const QStringList& args) {
    std::unique_ptr<TestPeer> peer(new TestPeer);
    peer->_process = std::make_unique<QProcess>();
    QProcess& p = *peer->_process;
    p.setProgram(QStringLiteral("/usr/bin/python3"));
    // The peer stops by itself when our end of its stdin closes, even if this test crashes.
    const bool shared = takesSharedRule(script, args);
    QStringList extra;
    if (shared && gSharedRuleHolders > 0)
        extra << QStringLiteral("--sibling-holds-shared-lock");
    extra << fastDateArguments(script, args);
    p.setArguments(QStringList{"-W", "ignore", peersDir() + "/" + script, "--exit-on-stdin-eof"} +
                   extra + args);
    p.setProcessChannelMode(QProcess::SeparateChannels);
    p.start();
    if (!p.waitForStarted(kStartTimeoutMs))
        throw std::runtime_error("cannot start " + script.toStdString() + ": " +
                                 p.errorString().toStdString());
    QElapsedTimer timer;
    timer.start();
    while (!p.canReadLine()) {
        if (p.state() == QProcess::NotRunning || timer.elapsed() > kStartTimeoutMs) {
            p.waitForFinished(1000);
            const QByteArray err = p.readAllStandardError();
            peer->stop();
            throw std::runtime_error(script.toStdString() + " did not start: " + err.toStdString());
        }
        p.waitForReadyRead(200);
    }
    const QByteArray line = p.readLine();
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(line, &parseError);
    if (!doc.isObject())
        throw std::runtime_error(script.toStdString() +
                                 " announced no JSON object: " + line.toStdString());
    peer->_info = doc.object();
    if (shared) {
        peer->_holdsSharedRule = true;
        ++gSharedRuleHolders;
    }
    return peer;
}

TestPeer::~TestPeer() {
    stop();
}

void TestPeer::stop() {
    if (!_process)
        return;
    QProcess& p = *_process;
    if (p.state() != QProcess::NotRunning) {
        ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
        if (!p.waitForFinished(kStopTimeoutMs)) {
            p.kill();
            p.waitForFinished(kStopTimeoutMs);
        }
    }
    const QByteArray err = p.readAllStandardError();
    if (!err.trimmed().isEmpty())
        std::cerr << "[peer stderr] " << err.toStdString() << std::flush;
    _process.reset();
    if (_holdsSharedRule) {
        _holdsSharedRule = false;
        --gSharedRuleHolders;
    }
}

quint16 TestPeer::port() const {
    return static_cast<quint16>(_info.value("port").toInt());
}
QString TestPeer::user() const {
    return _info.value("user").toString();
}
QString TestPeer::password() const {
    return _info.value("password").toString();
}

QStringList TestPeer::recordedCommands() const {
    QString text = readWholeFile(_info.value("record").toString());
    if (text.endsWith('\n'))
        text.chop(1);
    return text.isEmpty() ? QStringList{} : text.split('\n');
}

QString TestPeer::serverLog() const {
    return readWholeFile(_info.value("log").toString());
}

QStringList TestPeer::serverLogLines(const QString& needle) const {
    QStringList out;
    for (const QString& line : serverLog().split('\n'))
        if (line.contains(needle))
            out << line;
    return out;
}

QString TestPeer::publicKeyLine(const QString& keyName) const {
    const QString path = _info.value("all_host_keys").toObject().value(keyName).toString();
    if (path.isEmpty())
        throw std::runtime_error("no cached host key " + keyName.toStdString());
    return readWholeFile(path).trimmed();
}

} // namespace sshclock::testing
