// The settings store when the credential store cannot be reached at all. This program points
// the session bus address at nothing before anything touches D-Bus, so it never sees the
// keyring that scripts/with-keyring.sh started for the other tests.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include "config_manager.h"
#include "log.h"
#include "run_task.h"

using sshclock::ConfigManager;
using sshclock::SSHConfig;
using sshclock::testing::runTask;

namespace {

class NoCredentialStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(_dir.isValid());
        _oldCwd = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(_dir.path()));
        sshclock::setLogSink([this](const QString& line) { _log << line; });
    }
    void TearDown() override {
        sshclock::setLogSink({});
        QDir::setCurrent(_oldCwd);
    }
    QString filePath() const { return _dir.path() + "/ssh_config.json"; }
    void writeFile(const QByteArray& bytes) {
        QFile f(filePath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(bytes), bytes.size());
    }
    QByteArray readFile() {
        QFile f(filePath());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    QTemporaryDir _dir;
    QString _oldCwd;
    QStringList _log;
};

TEST_F(NoCredentialStoreTest, MissingFileIsReportedWithoutAskingTheStore) {
    // Were the store asked, this would be a store failure instead.
    EXPECT_EQ(runTask(ConfigManager::loadSSHConfig()), std::nullopt);
    EXPECT_EQ(_log, QStringList{"配置文件不存在"});
}

TEST_F(NoCredentialStoreTest, LoadFailsWithTheStoreError) {
    writeFile(R"({"host":"h","port":"22","username":"u","password":"in-file"})");
    EXPECT_EQ(runTask(ConfigManager::loadSSHConfig()), std::nullopt);
    ASSERT_EQ(_log.size(), 1);
    EXPECT_TRUE(_log.front().startsWith("加载SSH配置失败: KeychainException("))
        << _log.front().toStdString();
    EXPECT_FALSE(_log.front().contains("in-file"));
}

TEST_F(NoCredentialStoreTest, SaveRethrowsAndLeavesTheFileAlone) {
    writeFile(R"({"host":"old"})");
    EXPECT_THROW(runTask(ConfigManager::saveSSHConfig({"new", "22", "u", "secret-pw"})),
                 sshclock::KeychainException);
    ASSERT_EQ(_log.size(), 1);
    EXPECT_TRUE(_log.front().startsWith("保存SSH配置失败: KeychainException("))
        << _log.front().toStdString();
    EXPECT_FALSE(_log.front().contains("secret-pw"));
    EXPECT_EQ(readFile(), R"({"host":"old"})");
}

TEST_F(NoCredentialStoreTest, ProbeGivesTheStoreError) {
    const auto problem = runTask(ConfigManager::probeCredentialStore());
    ASSERT_TRUE(problem.has_value());
    EXPECT_TRUE(problem->startsWith("KeychainException(")) << problem->toStdString();
}

} // namespace

int main(int argc, char** argv) {
    // Before the first D-Bus connection: a bus address that leads nowhere, and no X display
    // to autolaunch a bus on.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/sshclock-no-session-bus");
    qunsetenv("DISPLAY");
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
