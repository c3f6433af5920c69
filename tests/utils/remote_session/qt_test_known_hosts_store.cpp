// The known-host store on real files: first key remembered, same key passes, any other key
// refused with the record untouched, a host named in any OpenSSH form (hashed, pattern, other
// case) known without a second record, revoked keys refused, and the lock that keeps one record
// per host+port.

#include <gtest/gtest.h>

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include "event_loop.h"
#include "known_hosts.h"
#include "known_hosts_store.h"
#include "run_task.h"
#include "wire.h"

using namespace sshclock::ssh;
using sshclock::testing::runTask;

namespace {

Bytes keyBlob(std::string_view type, std::string_view body) {
    return Writer().string(type).string(body).take();
}

const Bytes kEd = keyBlob("ssh-ed25519", std::string(32, 'a'));
const Bytes kEdOther = keyBlob("ssh-ed25519", std::string(32, 'b'));
const Bytes kRsa = keyBlob("ssh-rsa", "rsa key");

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

int recordLines(const QString& path) {
    int n = 0;
    for (const QByteArray& line : readAll(path).split('\n'))
        if (!line.isEmpty() && !line.startsWith('#'))
            ++n;
    return n;
}

class KnownHostsStoreTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString file() const { return dir.filePath("sub/known_hosts"); }
    HostKeyVerdict check(KnownHostsStore& store, const QString& host, std::uint16_t port,
                         const Bytes& key) {
        return runTask(store.check(host, port, key));
    }
};

TEST_F(KnownHostsStoreTest, FirstKeyIsRememberedAndOnlyItPassesLater) {
    KnownHostsStore store(file());
    EXPECT_TRUE(check(store, "srv.example", 2222, kEd).accepted); // creates the folder too
    const QByteArray remembered = readAll(file());
    EXPECT_EQ(remembered.toStdString(),
              known_hosts::formatRecord({"srv.example", 2222, "ssh-ed25519", kEd}) + "\n");

    EXPECT_TRUE(check(store, "srv.example", 2222, kEd).accepted);
    for (const Bytes& other : {kEdOther, kRsa}) {
        const HostKeyVerdict v = check(store, "srv.example", 2222, other);
        EXPECT_FALSE(v.accepted);
        EXPECT_FALSE(v.detail.empty());
    }
    EXPECT_EQ(readAll(file()), remembered);

    // A fresh store on the same file (the next run of the tool) sees the same record.
    KnownHostsStore again(file());
    EXPECT_TRUE(check(again, "srv.example", 2222, kEd).accepted);
    EXPECT_FALSE(check(again, "srv.example", 2222, kEdOther).accepted);
}

TEST_F(KnownHostsStoreTest, OtherPortAndOtherHostHaveTheirOwnRecordsButNotOtherCase) {
    KnownHostsStore store(file());
    ASSERT_TRUE(check(store, "srv", 22, kEd).accepted);
    EXPECT_TRUE(check(store, "srv", 2222, kRsa).accepted);
    // Host names compare without regard to case: "SRV" is the host on record.
    EXPECT_FALSE(check(store, "SRV", 22, kEdOther).accepted);
    EXPECT_TRUE(check(store, "SRV", 22, kEd).accepted);
    EXPECT_TRUE(check(store, "127.0.0.1", 22, kRsa).accepted);
    EXPECT_EQ(recordLines(file()), 3);
    EXPECT_TRUE(check(store, "srv", 22, kEd).accepted);
    EXPECT_FALSE(check(store, "srv", 2222, kEd).accepted);
}

TEST_F(KnownHostsStoreTest, LinesItDoesNotUseAreKept) {
    QDir().mkpath(dir.filePath("sub"));
    const QByteArray before = "# kept\n|1|salt=|hash= ssh-rsa AAAA\nno-newline-at-end";
    {
        QFile f(file());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(before);
    }
    KnownHostsStore store(file());
    ASSERT_TRUE(check(store, "srv", 22, kEd).accepted);
    EXPECT_TRUE(readAll(file()).startsWith(before + "\n"));
}

TEST_F(KnownHostsStoreTest, AStoreThatCannotBeReadOrWrittenRefuses) {
    // A folder where the file should be: cannot be read.
    ASSERT_TRUE(QDir().mkpath(dir.filePath("adir")));
    KnownHostsStore isDir(dir.filePath("adir"));
    EXPECT_FALSE(check(isDir, "srv", 22, kEd).accepted);

    // A regular file where the folder should be: nothing can be created.
    QFile blocker(dir.filePath("plain"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    KnownHostsStore noFolder(dir.filePath("plain/known_hosts"));
    EXPECT_FALSE(check(noFolder, "srv", 22, kEd).accepted);

    // Readable but not writable, even for root: the file lives on /proc.
    const QString link = dir.filePath("readonly");
    ASSERT_TRUE(QFile::link("/proc/version", link));
    KnownHostsStore readOnly(link);
    const HostKeyVerdict v = check(readOnly, "srv", 22, kEd);
    EXPECT_FALSE(v.accepted);
    EXPECT_NE(v.detail.find("cannot write"), std::string::npos) << v.detail;
}

TEST_F(KnownHostsStoreTest, AnUnreadableRecordForTheHostRefuses) {
    QDir().mkpath(dir.filePath("sub"));
    {
        QFile f(file());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("srv ssh-ed25519 %%%not-base64%%%\n");
    }
    KnownHostsStore store(file());
    EXPECT_FALSE(check(store, "srv", 22, kEd).accepted);
    EXPECT_TRUE(check(store, "other", 22, kEd).accepted);
}

void writeStore(const QString& path, const QByteArray& text) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
}

// "<front> <type> <base64>\n"; front is the host field, with a marker before it if any.
QByteArray line(const QString& front, const Bytes& key) {
    return (front.toStdString() + " " + *known_hosts::keyTypeOf(key) + " " +
            known_hosts::base64Encode(key) + "\n")
        .c_str();
}

// The record for [srv.example]:2222 as `ssh-keygen -H` hashes it.
QByteArray hashedBySshKeygen(const QString& scratch, const Bytes& key) {
    writeStore(scratch, line("[srv.example]:2222", key));
    QProcess keygen;
    keygen.start("ssh-keygen", {"-H", "-f", scratch});
    EXPECT_TRUE(keygen.waitForFinished(10000) && keygen.exitCode() == 0)
        << "ssh-keygen -H (openssh-client) failed: " << keygen.readAllStandardError().toStdString();
    const QByteArray hashed = readAll(scratch);
    EXPECT_TRUE(hashed.startsWith("|1|")) << hashed.toStdString();
    return hashed;
}

// A host that any line names, in any form, is known: its key passes, another key is refused,
// and neither adds a record.
TEST_F(KnownHostsStoreTest, AHostNamedInAnyFormIsKnownAndGetsNoSecondRecord) {
    const QByteArray forms[] = {
        hashedBySshKeygen(dir.filePath("scratch"), kEd),
        line("[srv.*]:2222", kEd),
        line("[*.example]:22?2,!other", kEd),
        line("[SRV.Example]:2222", kEd),
        line("alias,[srv.example]:2222", kEd),
        "# header\n" + line("[srv.example]:2222", kRsa) + line("[srv.ex*]:2222", kEd),
    };
    for (const QByteArray& text : forms) {
        SCOPED_TRACE(text.toStdString());
        writeStore(file(), text);
        KnownHostsStore store(file());
        const HostKeyVerdict right = check(store, "srv.example", 2222, kEd);
        EXPECT_TRUE(right.accepted) << right.detail;
        EXPECT_FALSE(check(store, "srv.example", 2222, kEdOther).accepted);
        EXPECT_EQ(readAll(file()), text);
    }
}

TEST_F(KnownHostsStoreTest, RevokedKeysAndCertificateOnlyHostsAreRefused) {
    struct Case {
        QByteArray text;
        const char* detail; // in the refusal's text
    } cases[] = {
        {line("@revoked *", kEd), "@revoked"},
        {line("[srv.example]:2222", kEd) + line("@revoked [srv.*]:*", kEd), "@revoked"},
        {"@revoked " + hashedBySshKeygen(dir.filePath("scratch"), kEd), "@revoked"},
        {line("@cert-authority [*.example]:*", kEdOther), "@cert-authority"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        writeStore(file(), c.text);
        KnownHostsStore store(file());
        const HostKeyVerdict v = check(store, "srv.example", 2222, kEd);
        EXPECT_FALSE(v.accepted);
        EXPECT_NE(v.detail.find(c.detail), std::string::npos) << v.detail;
        EXPECT_EQ(readAll(file()), c.text);
    }
}

// Lines that vouch for no key of the host and refuse none of its keys (a revocation of another
// key, a negated pattern, another port) leave it new: its first key is remembered as a plain
// record.
TEST_F(KnownHostsStoreTest, AHostWithNoRecordAndNoRefusalIsNew) {
    const QByteArray cases[] = {
        line("@revoked *", kEdOther), line("![srv.example]:2222,*", kEdOther),
        line("srv.example", kEdOther), // port 22 only
    };
    for (const QByteArray& text : cases) {
        SCOPED_TRACE(text.toStdString());
        writeStore(file(), text);
        KnownHostsStore store(file());
        EXPECT_TRUE(check(store, "srv.example", 2222, kEd).accepted);
        EXPECT_EQ(readAll(file()), text + line("[srv.example]:2222", kEd));
    }
}

// Holds the store's lock the way another process would.
class HeldLock {
public:
    explicit HeldLock(const QString& storeFile) {
        QDir().mkpath(QFileInfo(storeFile).absolutePath());
        _fd = ::open(QFile::encodeName(storeFile + ".lock").constData(), O_RDWR | O_CREAT, 0600);
        EXPECT_GE(_fd, 0);
        EXPECT_EQ(::flock(_fd, LOCK_EX), 0);
    }
    ~HeldLock() { release(); }
    void release() {
        if (_fd >= 0) {
            ::flock(_fd, LOCK_UN);
            ::close(_fd);
            _fd = -1;
        }
    }

private:
    int _fd = -1;
};

TEST_F(KnownHostsStoreTest, TwoConcurrentChecksOfANewHostKeepOneRecord) {
    for (bool sameKey : {true, false}) {
        SCOPED_TRACE(sameKey ? "same key" : "different keys");
        QTemporaryDir d;
        const QString path = d.filePath("known_hosts");
        KnownHostsStore first(path), second(path);
        // Both checks start while the lock is held, so both are in their retry wait together.
        HeldLock held(path);
        QTimer::singleShot(100, [&held] { held.release(); });
        auto both = [&]() -> QCoro::Task<std::pair<HostKeyVerdict, HostKeyVerdict>> {
            auto a = first.check("srv", 22, kEd);
            auto b = second.check("srv", 22, sameKey ? kEd : kEdOther);
            const HostKeyVerdict va = co_await std::move(a);
            const HostKeyVerdict vb = co_await std::move(b);
            co_return std::pair{va, vb};
        };
        const auto [a, b] = runTask(both());
        EXPECT_EQ(recordLines(path), 1);
        if (sameKey) {
            EXPECT_TRUE(a.accepted && b.accepted);
        } else {
            EXPECT_NE(a.accepted, b.accepted);
        }
    }
}

// True once some other open file description holds an exclusive flock() on `lockPath`; a probe
// that gets the lock itself lets go at once.
bool heldByAnother(const QString& lockPath) {
    const int fd = ::open(QFile::encodeName(lockPath).constData(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (!held)
        ::flock(fd, LOCK_UN);
    ::close(fd);
    return held;
}

TEST_F(KnownHostsStoreTest, WaitsForALockHeldByAnotherProcessWithoutBlockingTheLoop) {
    QDir().mkpath(dir.filePath("sub"));
    // flock(1) holds the lock for as long as cat runs, i.e. until its stdin closes.
    QProcess holder;
    holder.start("flock", {file() + ".lock", "cat"});
    ASSERT_TRUE(holder.waitForStarted());
    ASSERT_TRUE(
        sshclock::testing::spinUntil([&] { return heldByAnother(file() + ".lock"); }, 10000))
        << "flock(1) did not take the lock";

    // The holder lets go only after the loop has ticked five times during the check's wait,
    // so the check cannot pass without waiting nor with a blocked loop.
    constexpr int kTicksBeforeRelease = 5;
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        if (++ticks == kTicksBeforeRelease)
            holder.closeWriteChannel();
    });
    ticker.start(20);
    KnownHostsStore store(file());
    QElapsedTimer waited;
    waited.start();
    EXPECT_TRUE(check(store, "srv", 22, kEd).accepted);
    EXPECT_GE(ticks, kTicksBeforeRelease); // the loop kept running during the wait
    EXPECT_GE(waited.elapsed(), 90);       // five 20 ms ticks (a coarse timer may run early)
    ticker.stop();
    EXPECT_TRUE(holder.state() == QProcess::NotRunning || holder.waitForFinished(10000));
    EXPECT_EQ(recordLines(file()), 1);
}

TEST_F(KnownHostsStoreTest, ALockHeldTooLongRefuses) {
    HeldLock held(file());
    KnownHostsStore store(file());
    store.setLockTimeout(std::chrono::milliseconds(100));
    const HostKeyVerdict v = check(store, "srv", 22, kEd);
    EXPECT_FALSE(v.accepted);
    EXPECT_NE(v.detail.find("lock"), std::string::npos) << v.detail;
    EXPECT_FALSE(QFile::exists(file()));
}

} // namespace
