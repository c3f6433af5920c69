// The settings store and the known_hosts file against the faults real machines have: a full
// disk, a read-only one, things that are not plain files where a file should be, a save
// killed at any moment, a locked credential store and one that does not answer, and two
// folders for two servers with their own passwords.
//
// Needs root. main() runs the program again under `unshare --mount` (so the tmpfs it mounts
// is seen by no one else) inside scripts/with-keyring.sh (a bus and a gnome-keyring of its
// own: the tests lock that keyring and stop that daemon, never anyone else's).

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTemporaryDir>

#include <QCoroSignal>
#include <qt6keychain/keychain.h>

#include "config_manager.h"
#include "date_times.h"
#include "home_test_support.h"
#include "known_hosts_store.h"
#include "log.h"
#include "peer_fixture.h"
#include "run_task.h"
#include "ssh_page.h"
#include "wire.h"

using namespace sshclock;
using namespace sshclock::testing;

namespace {

constexpr const char* kInsideVariable = "SSHCLOCK_STORE_FAULTS_INSIDE";

// Every test here needs the private mount namespace and keyring that main() sets up as root:
// it mounts, makes device nodes, locks the keyring or stops its daemon.
#define REQUIRE_ROOT()                                                                             \
    do {                                                                                           \
        if (::geteuid() != 0 || !qEnvironmentVariableIsSet(kInsideVariable)) {                     \
            const char* why_ = "needs root: runs in a mount namespace and keyring of its own";     \
            if (mayskipWithoutPeers())                                                             \
                GTEST_SKIP() << why_;                                                              \
            FAIL() << why_;                                                                        \
        }                                                                                          \
    } while (0)

// Set once a test has locked the keyring: it stays locked for the rest of the process (an
// unlock needs a prompt). ctest runs one test per process; a whole-program run skips the rest.
bool keyringLocked = false;

void clearEntries() {
    QProcess p;
    p.start(QStringLiteral("secret-tool"),
            {QStringLiteral("clear"), QStringLiteral("server"), ConfigManager::kKeychainService});
    // secret-tool exits 1 when nothing matched.
    ASSERT_TRUE(p.waitForFinished(20000) && p.exitStatus() == QProcess::NormalExit &&
                p.exitCode() <= 1 && p.readAllStandardError().isEmpty());
}

// Root, the private namespace and keyring, and no entry of the app's in that keyring.
#define FRESH_STORE()                                                                              \
    do {                                                                                           \
        REQUIRE_ROOT();                                                                            \
        if (keyringLocked)                                                                         \
            GTEST_SKIP() << "an earlier test in this process locked its keyring; ctest runs "      \
                            "each test in a process of its own";                                   \
        clearEntries();                                                                            \
        if (HasFatalFailure())                                                                     \
            return;                                                                                \
    } while (0)

std::optional<QByteArray> bytesOf(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    return f.readAll();
}

void writeBytes(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(f.write(bytes), bytes.size());
}

QStringList entriesOf(const QString& dir) {
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                               QDir::NoDotAndDotDot);
}

ssh::Bytes keyBlob(std::string_view type, char fill) {
    return ssh::Writer().string(type).string(std::string(32, fill)).take();
}

// What another program finds in the Secret Service under a server's key.
std::optional<QByteArray> storedPassword(const SSHConfig& server) {
    QProcess p;
    p.start(QStringLiteral("secret-tool"),
            {QStringLiteral("lookup"), QStringLiteral("server"), ConfigManager::kKeychainService,
             QStringLiteral("user"), ConfigManager::keychainKey(server)});
    if (!p.waitForFinished(20000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return std::nullopt;
    return p.readAllStandardOutput();
}

std::optional<SSHConfig> load() {
    return runTask(ConfigManager::loadSSHConfig());
}

void save(const SSHConfig& c) {
    runTask(ConfigManager::saveSSHConfig(c));
}

// The failure a save ends with, as text; empty when it succeeded.
std::string saveFailure(const SSHConfig& c) {
    try {
        save(c);
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

ssh::HostKeyVerdict check(ssh::KnownHostsStore& store, const QString& host, const ssh::Bytes& key) {
    return runTask(store.check(host, 22, key));
}

// ---- the credential store over D-Bus -----------------------------------------------------

QDBusInterface secretService() {
    return QDBusInterface(
        QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
        QStringLiteral("org.freedesktop.Secret.Service"), QDBusConnection::sessionBus());
}

QDBusObjectPath defaultCollection() {
    QDBusInterface service = secretService();
    const QDBusReply<QDBusObjectPath> alias =
        service.call(QStringLiteral("ReadAlias"), QStringLiteral("default"));
    EXPECT_TRUE(alias.isValid()) << alias.error().message().toStdString();
    return alias.value();
}

bool collectionLocked(const QDBusObjectPath& path) {
    QDBusInterface props(QStringLiteral("org.freedesktop.secrets"), path.path(),
                         QStringLiteral("org.freedesktop.DBus.Properties"),
                         QDBusConnection::sessionBus());
    const QDBusReply<QDBusVariant> locked =
        props.call(QStringLiteral("Get"), QStringLiteral("org.freedesktop.Secret.Collection"),
                   QStringLiteral("Locked"));
    EXPECT_TRUE(locked.isValid()) << locked.error().message().toStdString();
    return locked.value().variant().toBool();
}

// org.freedesktop.Secret.Service.Lock on the default collection, as a screen locker does.
void lockTheStore() {
    const QDBusObjectPath collection = defaultCollection();
    ASSERT_FALSE(collectionLocked(collection));
    QDBusInterface service = secretService();
    const QDBusMessage reply = service.call(
        QStringLiteral("Lock"), QVariant::fromValue(QList<QDBusObjectPath>{collection}));
    ASSERT_NE(reply.type(), QDBusMessage::ErrorMessage) << reply.errorMessage().toStdString();
    keyringLocked = true;
    ASSERT_TRUE(collectionLocked(collection));
}

// The gnome-keyring of this program's own bus (scripts/with-keyring.sh started it for us
// alone), stopped with SIGSTOP while this lives.
class StoppedStore {
public:
    StoppedStore() {
        const QDBusReply<uint> pid = QDBusConnection::sessionBus().interface()->servicePid(
            QStringLiteral("org.freedesktop.secrets"));
        EXPECT_TRUE(pid.isValid());
        _pid = pid_t(pid.value());
        EXPECT_GT(_pid, 1);
        if (_pid > 1) {
            EXPECT_EQ(::kill(_pid, SIGSTOP), 0);
        }
    }
    ~StoppedStore() {
        if (_pid > 1)
            ::kill(_pid, SIGCONT);
    }

private:
    pid_t _pid = -1;
};

// ---- a folder of the test's own, on a small tmpfs when asked --------------------------------

class Folder {
public:
    Folder() {
        EXPECT_TRUE(_dir.isValid());
        _saved = QDir::currentPath();
    }
    ~Folder() {
        QDir::setCurrent(_saved);
        if (_mounted)
            ::umount2(QFile::encodeName(_dir.path()).constData(), MNT_DETACH);
    }
    void mountTmpfs() {
        const QByteArray where = QFile::encodeName(_dir.path());
        ASSERT_EQ(::mount("tmpfs", where.constData(), "tmpfs", 0, "size=256k,mode=0755"), 0)
            << std::strerror(errno);
        _mounted = true;
    }
    void remountReadOnly() {
        const QByteArray where = QFile::encodeName(_dir.path());
        ASSERT_EQ(::mount("tmpfs", where.constData(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=256k"),
                  0)
            << std::strerror(errno);
    }
    // Writes a filler file until the file system has not one byte left.
    void fillToTheLastByte() {
        const QByteArray filler = QFile::encodeName(path(QStringLiteral("filler")));
        const int fd = ::open(filler.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        char block[4096] = {};
        while (::write(fd, block, sizeof block) > 0) {
        }
        while (::write(fd, block, 1) == 1) {
        }
        const int error = errno;
        ::close(fd);
        ASSERT_EQ(error, ENOSPC) << std::strerror(error);
    }
    void enter() { ASSERT_TRUE(QDir::setCurrent(_dir.path())); }
    QString path(const QString& name = {}) const {
        return name.isEmpty() ? _dir.path() : _dir.filePath(name);
    }

private:
    QTemporaryDir _dir;
    QString _saved;
    bool _mounted = false;
};

class LogLines {
public:
    LogLines() {
        setLogSink([this](const QString& line) { lines << line; });
    }
    ~LogLines() { setLogSink({}); }
    QStringList lines;
};

const SSHConfig kServerA{"host-a.example", "22", "user-a", "password-of-a"};
const SSHConfig kServerB{"host-b.example", "2222", "user-b", "password-of-b"};
const ssh::Bytes kKeyA = keyBlob("ssh-ed25519", 'a');
const ssh::Bytes kKeyB = keyBlob("ssh-ed25519", 'b');

// ---- a full or read-only disk ---------------------------------------------------------------

struct BrokenDisk {
    const char* name;
    void (Folder::*breakIt)();
    const char* osText;
};

void PrintTo(const BrokenDisk& d, std::ostream* os) {
    *os << d.name;
}

class BrokenDiskTest : public ::testing::TestWithParam<BrokenDisk> {};

TEST_P(BrokenDiskTest, NoFileChangesAndEveryWriterSaysItCouldNotSave) {
    FRESH_STORE();
    const BrokenDisk& disk = GetParam();
    Folder folder;
    folder.mountTmpfs();
    folder.enter();
    const QString settings = folder.path(ConfigManager::kConfigFileName);
    const QString knownHostsFile = folder.path(QStringLiteral("known_hosts"));
    ssh::KnownHostsStore knownHosts(knownHostsFile);

    save(kServerA);
    ASSERT_TRUE(check(knownHosts, kServerA.host, kKeyA).accepted);
    const QByteArray settingsBefore = *bytesOf(settings);
    const QByteArray knownHostsBefore = *bytesOf(knownHostsFile);
    const QStringList entriesBefore = entriesOf(folder.path());

    (folder.*disk.breakIt)();
    LogLines log;

    // The settings screen's save: refused with the OS's words, the old pair kept whole.
    const std::string failure = saveFailure(kServerB);
    EXPECT_EQ(failure.rfind("FileSystemException(cannot write " + settings.toStdString(), 0), 0u)
        << failure;
    EXPECT_NE(failure.find(disk.osText), std::string::npos) << failure;
    ASSERT_EQ(log.lines.size(), 1);
    EXPECT_EQ(log.lines.front(), "保存SSH配置失败: " + QString::fromStdString(failure));
    EXPECT_EQ(bytesOf(settings), settingsBefore);
    EXPECT_EQ(storedPassword(kServerB), std::nullopt) << "the new server's entry was taken back";
    EXPECT_EQ(storedPassword(kServerA), kServerA.password.toUtf8());
    EXPECT_EQ(load(), kServerA);

    // A new host: not remembered, so not trusted; the records already there all stay.
    const ssh::HostKeyVerdict newHost = check(knownHosts, kServerB.host, kKeyB);
    EXPECT_FALSE(newHost.accepted);
    EXPECT_NE(newHost.storeFailure.find("could not be saved"), std::string::npos)
        << newHost.storeFailure;
    EXPECT_NE(newHost.storeFailure.find(disk.osText), std::string::npos) << newHost.storeFailure;
    EXPECT_EQ(bytesOf(knownHostsFile), knownHostsBefore);
    EXPECT_TRUE(check(knownHosts, kServerA.host, kKeyA).accepted) << "the old record still counts";

    // No copy left half-written beside the files.
    QStringList entriesAfter = entriesOf(folder.path());
    entriesAfter.removeAll(QStringLiteral("filler"));
    EXPECT_EQ(entriesAfter, entriesBefore);
}

TEST_P(BrokenDiskTest, TheCommandLineToolSaysItCouldNotSaveAndNeverLogsIn) {
    FRESH_STORE();
    SSHCLOCK_REQUIRE_TEST_PEERS();
    const BrokenDisk& disk = GetParam();
    auto sshd = TestPeer::startSshd({"--host-key-algorithms", "ssh-ed25519"});
    Folder folder;
    folder.mountTmpfs();
    const QString knownHostsFile = folder.path(QStringLiteral("known_hosts"));
    // Another server's record, so there is something to lose; and the lock file.
    {
        ssh::KnownHostsStore knownHosts(knownHostsFile);
        ASSERT_TRUE(check(knownHosts, kServerA.host, kKeyA).accepted);
    }
    const QByteArray before = *bytesOf(knownHostsFile);
    (folder.*disk.breakIt)();

    QProcess exec;
    exec.start(QStringLiteral(SSHCLOCK_EXEC_PATH),
               {"--known-hosts", knownHostsFile, sshd->host(), QString::number(sshd->port()),
                sshd->user(), "echo hi"});
    ASSERT_TRUE(exec.waitForStarted(10000));
    exec.write(sshd->password().toUtf8() + "\n");
    exec.closeWriteChannel();
    ASSERT_TRUE(exec.waitForFinished(60000));
    const QStringList errLines =
        QString::fromUtf8(exec.readAllStandardError()).trimmed().split('\n');
    EXPECT_EQ(exec.exitCode(), 1);
    EXPECT_TRUE(errLines.last().startsWith("HostKeyError(the host key of [127.0.0.1]:") &&
                errLines.last().contains("could not be saved: cannot write " + knownHostsFile) &&
                errLines.last().contains(disk.osText))
        << errLines.last().toStdString();
    EXPECT_EQ(bytesOf(knownHostsFile), before);
    // The connection ended before the login: the server saw no password at all.
    EXPECT_TRUE(sshd->serverLogLines("Accepted password").isEmpty());
    EXPECT_TRUE(sshd->serverLogLines("Failed password").isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Disks, BrokenDiskTest,
    ::testing::Values(BrokenDisk{"full", &Folder::fillToTheLastByte, "No space left on device"},
                      BrokenDisk{"read_only", &Folder::remountReadOnly, "Read-only file system"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- what is not a plain file ----------------------------------------------------------------

struct OddFile {
    const char* name;
    // Puts the odd thing at `path` (helpers may go in `folder`); returns what stat() says.
    void (*make)(const QString& path, const QString& folder);
    const char* refusal; // in the failure text
};

void makeDeviceLink(const QString& path, const QString& folder) {
    // A character device with /dev/null's numbers, in the test's own folder.
    const QByteArray node = QFile::encodeName(folder + "/device");
    ASSERT_EQ(::mknod(node.constData(), S_IFCHR | 0666, makedev(1, 3)), 0) << std::strerror(errno);
    ASSERT_TRUE(QFile::link(folder + "/device", path));
}

void makeFifo(const QString& path, const QString&) {
    ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0) << std::strerror(errno);
}

void makeFifoLink(const QString& path, const QString& folder) {
    makeFifo(folder + "/fifo", folder);
    ASSERT_TRUE(QFile::link(folder + "/fifo", path));
}

void makeSocket(const QString& path, const QString&) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray native = QFile::encodeName(path);
    ASSERT_LT(std::size_t(native.size()), sizeof address.sun_path);
    std::memcpy(address.sun_path, native.constData(), std::size_t(native.size()));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd); // the socket file stays
}

void makeDirectory(const QString& path, const QString&) {
    ASSERT_TRUE(QDir().mkdir(path));
}

struct NodeState {
    bool isLink = false;
    mode_t type = 0;
    dev_t rdev = 0;
    bool operator==(const NodeState&) const = default;
};

NodeState stateOf(const QString& path) {
    struct stat l {};
    struct stat t {};
    const QByteArray native = QFile::encodeName(path);
    EXPECT_EQ(::lstat(native.constData(), &l), 0);
    EXPECT_EQ(::stat(native.constData(), &t), 0);
    return {S_ISLNK(l.st_mode), mode_t(t.st_mode & S_IFMT), t.st_rdev};
}

void PrintTo(const OddFile& f, std::ostream* os) {
    *os << f.name;
}

class OddFileTest : public ::testing::TestWithParam<OddFile> {};

TEST_P(OddFileTest, IsRefusedWithoutBlockingAndLeftAsItWas) {
    FRESH_STORE();
    const OddFile& odd = GetParam();
    Folder folder;
    folder.enter();
    const QString settings = folder.path(ConfigManager::kConfigFileName);
    const QString knownHostsFile = folder.path(QStringLiteral("known_hosts"));
    odd.make(settings, folder.path());
    QDir().mkpath(folder.path("kh"));
    odd.make(knownHostsFile, folder.path("kh"));
    if (HasFatalFailure())
        return;
    const NodeState settingsNode = stateOf(settings);
    const NodeState knownHostsNode = stateOf(knownHostsFile);

    // Opening a FIFO for reading would block until a writer came; the process would hang.
    ::alarm(60);
    LogLines log;
    EXPECT_EQ(load(), std::nullopt);
    ASSERT_EQ(log.lines.size(), 1);
    EXPECT_TRUE(log.lines.front().startsWith("加载SSH配置失败: FileSystemException(cannot read"))
        << log.lines.front().toStdString();
    EXPECT_TRUE(log.lines.front().contains(odd.refusal)) << log.lines.front().toStdString();

    const std::string failure = saveFailure(kServerA);
    EXPECT_NE(failure.find("not a regular file; left alone"), std::string::npos) << failure;
    EXPECT_NE(failure.find(odd.refusal), std::string::npos) << failure;
    EXPECT_EQ(stateOf(settings), settingsNode);
    EXPECT_EQ(storedPassword(kServerA), std::nullopt);

    ssh::KnownHostsStore knownHosts(knownHostsFile);
    const ssh::HostKeyVerdict verdict = check(knownHosts, kServerA.host, kKeyA);
    EXPECT_FALSE(verdict.accepted);
    EXPECT_NE(verdict.detail.find(odd.refusal), std::string::npos) << verdict.detail;
    EXPECT_EQ(stateOf(knownHostsFile), knownHostsNode);
    ::alarm(0);
}

INSTANTIATE_TEST_SUITE_P(Nodes, OddFileTest,
                         ::testing::Values(OddFile{"link_to_device", &makeDeviceLink,
                                                   "a character device"},
                                           OddFile{"fifo", &makeFifo, "a FIFO"},
                                           OddFile{"link_to_fifo", &makeFifoLink, "a FIFO"},
                                           OddFile{"socket", &makeSocket, "a socket"},
                                           OddFile{"directory", &makeDirectory, "a directory"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StoreFaults, ALinkToAPlainFileIsFollowedAndStaysALink) {
    FRESH_STORE();
    Folder folder;
    folder.enter();
    const QString settings = folder.path(ConfigManager::kConfigFileName);
    writeBytes(folder.path("real.json"), R"({"host":"old"})");
    ASSERT_TRUE(QFile::link(folder.path("real.json"), settings));
    save(kServerA);
    EXPECT_TRUE(QFileInfo(settings).isSymLink());
    EXPECT_EQ(bytesOf(folder.path("real.json")), encodeSettingsFile(kServerA));
    EXPECT_EQ(load(), kServerA);
}

// ---- a save killed at any moment -------------------------------------------------------------

// The records the save loop (--save-loop, below) writes: two servers in turn, each save with a
// password of its own.
SSHConfig loopRecord(int i) {
    SSHConfig c = (i % 2 == 0) ? kServerA : kServerB;
    c.password = c.password + "-" + QString::number(i);
    return c;
}

TEST(StoreFaults, ASaveKilledAtAnyMomentLeavesTheOldPairOrTheNewOne) {
    FRESH_STORE();
    Folder folder;
    folder.enter();
    save(loopRecord(-1));
    for (int round = 0; round < 20; ++round) {
        const int first = round * 1000;
        QProcess saver;
        saver.setProcessChannelMode(QProcess::SeparateChannels);
        saver.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--save-loop"), folder.path(), QString::number(first)});
        ASSERT_TRUE(saver.waitForStarted());
        QByteArray out;
        ASSERT_TRUE(spinUntil(
            [&] {
                out += saver.readAllStandardOutput();
                return out.contains("done");
            },
            30000))
            << "the save loop never finished a save";
        const int delayMs = int(QRandomGenerator::global()->bounded(40));
        spinFor(delayMs);
        saver.kill();
        ASSERT_TRUE(saver.waitForFinished(10000));
        out += saver.readAllStandardOutput();

        int started = -2, done = -2;
        for (const QByteArray& line : out.split('\n')) {
            if (line.startsWith("start "))
                started = line.mid(6).toInt();
            else if (line.startsWith("done "))
                done = line.mid(5).toInt();
        }
        SCOPED_TRACE("round " + std::to_string(round) + ", killed " + std::to_string(delayMs) +
                     " ms after the first save, during save " + std::to_string(started) +
                     ", last done " + std::to_string(done));
        const std::optional<SSHConfig> seen = load();
        ASSERT_TRUE(seen.has_value());
        EXPECT_TRUE(*seen == loopRecord(started) || *seen == loopRecord(done))
            << "a mixed pair: " << seen->host.toStdString() << " with "
            << seen->password.toStdString();
    }
}

int saveLoop(const QString& dir, int first) {
    setLogSink([](const QString&) {});
    QDir::setCurrent(dir);
    for (int i = first;; ++i) {
        std::printf("start %d\n", i);
        std::fflush(stdout);
        save(loopRecord(i));
        std::printf("done %d\n", i);
        std::fflush(stdout);
    }
}

// ---- a credential store that is locked or does not answer ------------------------------------

// A listener where the settings point: a sync that connected would show up here.
class Listener {
public:
    Listener() { EXPECT_TRUE(_server.listen(QHostAddress::LocalHost)); }
    SSHConfig settings() const {
        return {QStringLiteral("127.0.0.1"), QString::number(_server.serverPort()),
                QStringLiteral("sshclock-test"), QStringLiteral("the-saved-password")};
    }
    bool reached() {
        spinFor(200);
        return _server.hasPendingConnections();
    }

private:
    QTcpServer _server;
};

ScreenServices hooksWithOwnKnownHosts(const QString& knownHostsFile) {
    ScreenServices h = ScreenServices::app();
    // Only the sync's own connections: the server clock card does not read here.
    h.readClock = nullptr;
    h.setClockToNow = nullptr;
    h.runRemote = [knownHostsFile](QString host, qint64 port, QString user, PasswordSource password,
                                   QString command) {
        RemoteCommandOptions options;
        options.knownHostsPath = knownHostsFile;
        options.debugSink = [](const QString&) {};
        options.traceSink = [](const QString&) {};
        return runRemoteCommand(std::move(host), port, std::move(user), std::move(password),
                                std::move(command), std::move(options));
    };
    return h;
}

// The settings screen opened on the real store: what it shows once its load has ended.
struct ScreenView {
    QString host, port, user, password, problem;
};

ScreenView openSettingsScreen(int waitMs) {
    resetScreenServices();
    LogLines log;
    SSHPage page;
    EXPECT_TRUE(spinUntil([&] { return !log.lines.isEmpty(); }, waitMs))
        << "the screen's load never ended";
    spinFor(50);
    return {page.hostText(), page.portText(), page.usernameText(), page.passwordText(),
            page.passwordStoreProblem()};
}

// The sync of the home screen with the real store: its one notice.
PostedNotice syncOnce(const QString& knownHostsFile) {
    ScopedServices hooks(hooksWithOwnKnownHosts(knownHostsFile));
    NoticeRecorder notices;
    LogLines log;
    DateTimes panel;
    runTask(panel.syncTimeToServer());
    EXPECT_EQ(notices.notices.size(), 1u);
    return notices.notices.empty() ? PostedNotice{{}, Notices::Kind::Default, {}}
                                   : notices.notices.front();
}

struct StoreState {
    const char* name;
    const char* words; // what the failure says about the store
    bool stop;         // SIGSTOP the daemon; else lock the collection
};

void PrintTo(const StoreState& s, std::ostream* os) {
    *os << s.name;
}

class UnreadableStoreTest : public ::testing::TestWithParam<StoreState> {};

TEST_P(UnreadableStoreTest, IsNamedShownAndNothingConnects) {
    FRESH_STORE();
    const StoreState& state = GetParam();
    Folder folder;
    folder.enter();
    Listener listener;
    const SSHConfig saved = listener.settings();
    save(saved);
    const QByteArray fileBefore = *bytesOf(folder.path(ConfigManager::kConfigFileName));

    std::optional<StoppedStore> stopped;
    if (state.stop)
        stopped.emplace();
    else
        lockTheStore();
    if (HasFatalFailure())
        return;
    // A stopped store costs kStoreAnswerBound (20 s) per question.
    const int bound = state.stop ? 60000 : 10000;

    // The store's own operation: the file's three texts come with the reason.
    {
        LogLines log;
        QElapsedTimer took;
        took.start();
        try {
            runTask(ConfigManager::loadSSHConfigOrStoreFailure());
            ADD_FAILURE() << "the load did not fail";
        } catch (const PasswordUnavailableException& e) {
            EXPECT_EQ(e.settings(), (SSHConfig{saved.host, saved.port, saved.username, ""}));
            EXPECT_NE(std::string(e.what()).find(state.words), std::string::npos) << e.what();
        }
        EXPECT_LT(took.elapsed(), bound);
        ASSERT_EQ(log.lines.size(), 1);
        EXPECT_TRUE(log.lines.front().startsWith(
            "加载SSH配置失败: KeychainException(无法读取已保存的密码: "))
            << log.lines.front().toStdString();
    }

    // The settings screen shows host, port and user, no password, and a line saying why.
    const ScreenView screen = openSettingsScreen(bound);
    EXPECT_EQ(screen.host, saved.host);
    EXPECT_EQ(screen.port, saved.port);
    EXPECT_EQ(screen.user, saved.username);
    EXPECT_EQ(screen.password, QString());
    EXPECT_TRUE(screen.problem.contains(QString::fromUtf8(state.words)))
        << screen.problem.toStdString();

    // A sync fails red, names the store, and connects nowhere.
    const PostedNotice notice = syncOnce(folder.path("known_hosts"));
    EXPECT_EQ(notice.kind, Notices::Kind::Failure);
    EXPECT_TRUE(notice.text.startsWith("同步失败: KeychainException(无法读取已保存的密码: "))
        << notice.text.toStdString();
    EXPECT_TRUE(notice.text.contains(QString::fromUtf8(state.words))) << notice.text.toStdString();
    EXPECT_FALSE(notice.text.contains("请先在SSH设置页面配置连接信息"));
    EXPECT_FALSE(listener.reached()) << "the sync connected although it had no password";

    // A save is refused before it writes anything.
    const std::string failure = saveFailure({"other", "22", "u", "p"});
    EXPECT_EQ(failure.rfind("KeychainException(", 0), 0u) << failure;
    EXPECT_EQ(bytesOf(folder.path(ConfigManager::kConfigFileName)), fileBefore);
}

INSTANTIATE_TEST_SUITE_P(Stores, UnreadableStoreTest,
                         ::testing::Values(StoreState{"locked", "凭据存储已锁定", false},
                                           StoreState{"stopped", "凭据存储在 20 秒内没有应答",
                                                      true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the legacy entry -------------------------------------------------------------------------

QCoro::Task<void> writeLegacyEntry(QString text) {
    auto* job = new QKeychain::WritePasswordJob(ConfigManager::kKeychainService);
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->setKey(ConfigManager::kLegacyKeychainKey);
    job->setTextData(text);
    job->start();
    co_await qCoro(job, &QKeychain::Job::finished, std::chrono::seconds(20));
}

std::optional<QByteArray> legacyEntry() {
    QProcess p;
    p.start(QStringLiteral("secret-tool"),
            {QStringLiteral("lookup"), QStringLiteral("server"), ConfigManager::kKeychainService,
             QStringLiteral("user"), ConfigManager::kLegacyKeychainKey});
    if (!p.waitForFinished(20000) || p.exitCode() != 0)
        return std::nullopt;
    return p.readAllStandardOutput();
}

TEST(StoreFaults, TheLegacyEntryMovesOnceToTheServerOfItsFile) {
    FRESH_STORE();
    Folder folder;
    folder.enter();
    // What an older version left: the file and the one entry for every server.
    writeBytes(folder.path(ConfigManager::kConfigFileName), encodeSettingsFile(kServerA));
    runTask(writeLegacyEntry(kServerA.password));
    ASSERT_EQ(legacyEntry(), kServerA.password.toUtf8());

    EXPECT_EQ(load(), kServerA);
    EXPECT_EQ(storedPassword(kServerA), kServerA.password.toUtf8());
    EXPECT_EQ(legacyEntry(), std::nullopt) << "moved, not copied";
    EXPECT_EQ(load(), kServerA);

    // Saved over by an older version once more, then a save of another server: the legacy
    // entry goes to the server of the file it was saved with, never to the new one.
    runTask(writeLegacyEntry(QStringLiteral("a-newer-password")));
    ASSERT_TRUE(QFile::remove(folder.path(ConfigManager::kConfigFileName)));
    writeBytes(folder.path(ConfigManager::kConfigFileName),
               encodeSettingsFile({"host-c", "22", "user-c", ""}));
    save(kServerB);
    EXPECT_EQ(storedPassword({"host-c", "22", "user-c", ""}), QByteArray("a-newer-password"));
    EXPECT_EQ(storedPassword(kServerB), kServerB.password.toUtf8());
    EXPECT_EQ(storedPassword(kServerA), kServerA.password.toUtf8());
    EXPECT_EQ(legacyEntry(), std::nullopt);
    EXPECT_EQ(load(), kServerB);
}

// ---- two folders, two servers -----------------------------------------------------------------

int countAuthAttempts(const TestPeer& peer, bool accepted) {
    int n = 0;
    for (const QString& line : peer.serverLogLines(QStringLiteral("\"event\": \"auth\""))) {
        const QJsonObject event = QJsonDocument::fromJson(line.toUtf8()).object();
        if (event.value("method").toString() == "password" &&
            event.value("accepted").toBool() == accepted)
            ++n;
    }
    return n;
}

TEST(StoreFaults, TwoFoldersForTwoServersEachSendOnlyTheirOwnPassword) {
    FRESH_STORE();
    SSHCLOCK_REQUIRE_TEST_PEERS();
    auto sshd = TestPeer::startSshd({"--host-key-algorithms", "ssh-ed25519"});
    // A second server with an account and password of its own (asyncssh checks them itself).
    auto other = TestPeer::startAsyncSsh({"--user", "sshclock-other", "--password", "other-pw-二",
                                          "--host-key-algorithms", "ssh-ed25519"});
    const SSHConfig first{sshd->host(), QString::number(sshd->port()), sshd->user(),
                          sshd->password()};
    const SSHConfig second{other->host(), QString::number(other->port()), other->user(),
                           other->password()};
    Folder folderA, folderB;
    const QString knownHostsFile = folderA.path("known_hosts");
    folderA.enter();
    save(first);
    folderB.enter();
    save(second);

    // Saving the second folder's server never hands its password to the first server.
    for (Folder* folder : {&folderA, &folderB, &folderA}) {
        folder->enter();
        const PostedNotice notice = syncOnce(knownHostsFile);
        EXPECT_EQ(notice.kind, Notices::Kind::Success) << notice.text.toStdString();
    }
    EXPECT_EQ(sshd->serverLogLines("Accepted password for sshclock-test").size(), 2);
    EXPECT_TRUE(sshd->serverLogLines("Failed password").isEmpty())
        << sshd->serverLog().toStdString();
    EXPECT_TRUE(sshd->serverLogLines("Failed none").isEmpty());
    EXPECT_EQ(countAuthAttempts(*other, true), 1);
    EXPECT_EQ(countAuthAttempts(*other, false), 0) << other->serverLog().toStdString();

    // Locked, the store gives no password, and the first server hears nothing at all.
    const int connectionsBefore = int(sshd->serverLogLines("Connection from").size());
    lockTheStore();
    folderA.enter();
    const PostedNotice notice = syncOnce(knownHostsFile);
    EXPECT_EQ(notice.kind, Notices::Kind::Failure);
    EXPECT_TRUE(notice.text.contains("凭据存储已锁定")) << notice.text.toStdString();
    spinFor(300);
    EXPECT_EQ(sshd->serverLogLines("Connection from").size(), connectionsBefore);
    EXPECT_TRUE(sshd->serverLogLines("Failed password").isEmpty());
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--save-loop") {
        QCoreApplication app(argc, argv);
        return saveLoop(QString::fromLocal8Bit(argv[2]), std::atoi(argv[3]));
    }
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing = listing || std::string(argv[i]).rfind("--gtest_list_tests", 0) == 0;
    if (!listing && ::geteuid() == 0 && !qEnvironmentVariableIsSet(kInsideVariable)) {
        // Again, in a mount namespace of its own and on a bus and keyring of its own.
        qputenv(kInsideVariable, "1");
        char self[4096] = {};
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) {
            std::perror("readlink /proc/self/exe");
            return 1;
        }
        std::vector<char*> args = {const_cast<char*>("unshare"),
                                   const_cast<char*>("--mount"),
                                   const_cast<char*>("--propagation"),
                                   const_cast<char*>("private"),
                                   const_cast<char*>(SSHCLOCK_WITH_KEYRING),
                                   self};
        for (int i = 1; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execvp("unshare", args.data());
        std::perror("exec unshare");
        return 1;
    }
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName("sshclock-tests");
    QCoreApplication::setApplicationName("sshclock-tests");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
