// The settings store against a real Secret Service (scripts/with-keyring.sh provides one).
// Every test runs in its own temporary working directory and starts with no credential
// store entry.

#include <algorithm>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>

#include <QCoroSignal>
#include <qt6keychain/keychain.h>

#include "config_manager.h"
#include "log.h"
#include "run_task.h"

using sshclock::ConfigManager;
using sshclock::SSHConfig;
using sshclock::testing::runTask;

namespace {

const QString kFileName = QStringLiteral("ssh_config.json");
const QString kLoadFailed = QStringLiteral("加载SSH配置失败: ");

std::string describe(const std::optional<SSHConfig>& c) {
    if (!c)
        return "no settings";
    return "{" + c->host.toStdString() + "|" + c->port.toStdString() + "|" +
           c->username.toStdString() + "|" + c->password.toStdString() + "}";
}

} // namespace

namespace sshclock {
void PrintTo(const SSHConfig& c, std::ostream* os) {
    *os << describe(c);
}
} // namespace sshclock

namespace {

// ---- direct access to the credential store entry, beside the store under test ----------

struct JobResult {
    QKeychain::Error error;
    QString text;
};

QCoro::Task<JobResult> runKeychainJob(QKeychain::Job* job, QString key) {
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->setKey(key);
    JobResult result{QKeychain::NoError, {}};
    bool done = false;
    QObject::connect(job, &QKeychain::Job::finished, job, [&](QKeychain::Job* j) {
        result.error = j->error();
        if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(j))
            result.text = read->textData();
        done = true;
    });
    job->start();
    if (!done)
        co_await qCoro(job, &QKeychain::Job::finished);
    co_return result;
}

// The entry of the server a record names, or the legacy entry older versions kept.
QString keyOf(const SSHConfig& server) {
    return ConfigManager::keychainKey(server);
}
const QString& legacyKey() {
    return ConfigManager::kLegacyKeychainKey;
}

void storeEntry(const QString& key, const QString& text) {
    auto* job = new QKeychain::WritePasswordJob(ConfigManager::kKeychainService);
    job->setTextData(text);
    ASSERT_EQ(runTask(runKeychainJob(job, key)).error, QKeychain::NoError);
}

// Every entry under the app's service name: the legacy one and every server's.
void deleteEntry() {
    QProcess p;
    p.start(QStringLiteral("secret-tool"),
            {QStringLiteral("clear"), QStringLiteral("server"), ConfigManager::kKeychainService});
    // secret-tool exits 1 when nothing matched; anything it says on stderr is a failure.
    ASSERT_TRUE(p.waitForFinished(20000) && p.exitStatus() == QProcess::NormalExit &&
                (p.exitCode() == 0 || p.exitCode() == 1) && p.readAllStandardError().isEmpty())
        << "cannot clear the credential store entries: is the test running under "
           "scripts/with-keyring.sh?";
}

// What another program sees in the Secret Service under the entry's attributes; nothing when
// there is no such item.
std::optional<QByteArray> secretToolLookup(const QString& key) {
    QProcess p;
    p.start(QStringLiteral("secret-tool"),
            {QStringLiteral("lookup"), QStringLiteral("server"), ConfigManager::kKeychainService,
             QStringLiteral("user"), key});
    if (!p.waitForFinished(20000))
        return std::nullopt;
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return std::nullopt;
    return p.readAllStandardOutput();
}

// ---- the fixture -----------------------------------------------------------------------

class ConfigStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(_dir.isValid());
        _oldCwd = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(_dir.path()));
        sshclock::setLogSink([this](const QString& line) { _log << line; });
        deleteEntry();
    }
    void TearDown() override {
        sshclock::setLogSink({});
        QDir::setCurrent(_oldCwd);
        deleteEntry();
    }

    QString filePath() const { return QDir::currentPath() + "/" + kFileName; }
    void writeFile(const QByteArray& bytes) {
        QFile f(filePath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(f.write(bytes), bytes.size());
    }
    QByteArray readFile() const {
        QFile f(filePath());
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return f.readAll();
    }

    static std::optional<SSHConfig> load() { return runTask(ConfigManager::loadSSHConfig()); }
    static void save(SSHConfig c) { runTask(ConfigManager::saveSSHConfig(std::move(c))); }

    void expectNoLineHolds(const QString& secret) const {
        if (secret.isEmpty())
            return;
        for (const QString& line : _log)
            EXPECT_FALSE(line.contains(secret))
                << "log line holds a secret: " << line.toStdString();
    }

    QTemporaryDir _dir;
    QString _oldCwd;
    QStringList _log;
};

// ---- saving and loading ----------------------------------------------------------------

TEST_F(ConfigStoreTest, SaveThenLoadGivesBackAllFourTextsWithThePasswordOnlyInTheStore) {
    const std::vector<SSHConfig> records = {
        {"", "", "", ""},
        {"  192.168.1.10 ", " 22 ", " root ", "  pass word  "},
        {"服务器.例子.中国", "二十二", "管理员", "密码🔑"},
        {"host", "0x16", "u", "pw-hex-port"},
        {"host", "-1", "u", "pw-negative-port"},
        {"host", "99999999999999999999", "u", "pw-huge-port"},
        {"a\"b\\c/d", "\t\n", "\x01\x1f\x7f", "q\"uo\\te\n"},
        {QString(QChar(0xFEFF)) + "h", QString(QChar(0xFEFF)), QString(QChar(0xFEFF)) + "u",
         "pw-bom"},
    };
    for (const SSHConfig& record : records) {
        SCOPED_TRACE(describe(record));
        _log.clear();
        save(record);
        EXPECT_EQ(_log, QStringList{"SSH配置已保存到: " + _dir.path() + "/" + kFileName});

        EXPECT_EQ(load(), record);

        const auto stored = secretToolLookup(keyOf(record));
        ASSERT_TRUE(stored.has_value()) << "no item in the Secret Service";
        EXPECT_EQ(*stored, record.password.toUtf8());
        const QByteArray file = readFile();
        EXPECT_FALSE(file.contains("password"));
        if (!record.password.isEmpty()) {
            EXPECT_FALSE(file.contains(record.password.toUtf8()));
        }
        expectNoLineHolds(record.password);
    }
}

// A key or agent login: the file names the method and the key file, the store keeps the
// password (sudo's) and the passphrase under the server's own entries; switching back to the
// password leaves no passphrase behind.
TEST_F(ConfigStoreTest, KeyAndAgentLoginsRoundTripWithThePassphraseInTheStore) {
    SSHConfig key{"h", "22", "ops", "sudo-pw"};
    key.login = SSHConfig::Login::KeyFile;
    key.keyFile = "/home/ops/.ssh/id_ed25519";
    key.passphrase = "phrase \u00d6";
    SSHConfig agent{"h", "22", "ops", ""};
    agent.login = SSHConfig::Login::Agent;
    struct Row {
        SSHConfig record;
        QByteArray file;
        std::optional<QByteArray> passphrase;
    };
    const std::vector<Row> rows = {
        {key,
         R"({"host":"h","port":"22","username":"ops","login":"key","key_file":"/home/ops/.ssh/id_ed25519"})",
         key.passphrase.toUtf8()},
        {agent, R"({"host":"h","port":"22","username":"ops","login":"agent"})", std::nullopt},
        {key, {}, key.passphrase.toUtf8()},
        {SSHConfig{"h", "22", "ops", "pw"}, R"({"host":"h","port":"22","username":"ops"})",
         std::nullopt},
    };
    for (const Row& row : rows) {
        save(row.record);
        EXPECT_EQ(load(), row.record);
        if (!row.file.isEmpty()) {
            EXPECT_EQ(readFile(), row.file);
        }
        EXPECT_FALSE(readFile().contains("phrase"));
        EXPECT_EQ(secretToolLookup(sshclock::ConfigManager::passphraseKeychainKey(row.record)),
                  row.passphrase);
    }
    expectNoLineHolds(key.passphrase);
}

TEST_F(ConfigStoreTest, SavedFileHoldsExactlyTheThreeMembersInOrderCompactAndEscaped) {
    // An older file with an extra member and a plain-text password: both must go.
    writeFile(R"({"password":"old-secret","extra":[1,2],"username":"x","port":"1","host":"y"})");
    save({QStringLiteral("h\"\\/\b\f\n\r\t\x01\x1f 时间"), "22", "用户", "new-secret"});

    const QByteArray expected = "{\"host\":\"h\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f "
                                "\xE6\x97\xB6\xE9\x97\xB4\",\"port\":\"22\","
                                "\"username\":\"\xE7\x94\xA8\xE6\x88\xB7\"}";
    EXPECT_EQ(readFile(), expected);
    // Written aside and renamed: nothing but the file itself is left behind.
    EXPECT_EQ(QDir(_dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{kFileName});
}

TEST_F(ConfigStoreTest, LoneSurrogateIsEscapedSoTheFileStaysUtf8AndLoadsBack) {
    const SSHConfig record{QString(QChar(0xD800)) + "x", "22", "u", ""};
    save(record);
    EXPECT_EQ(readFile(), "{\"host\":\"\\ud800x\",\"port\":\"22\",\"username\":\"u\"}");
    EXPECT_EQ(load(), record);
}

TEST_F(ConfigStoreTest, NoFileGivesNoSettingsEvenWithAStoredPassword) {
    storeEntry(legacyKey(), "stored");
    storeEntry(keyOf({"", "22", "", ""}), "stored");
    EXPECT_EQ(load(), std::nullopt);
    EXPECT_EQ(_log, QStringList{"配置文件不存在"});
    EXPECT_FALSE(QFile::exists(filePath())) << "a load must not create the file";
}

// One row per file content. `entry` is the credential store entry before the load (none
// when absent); `expected` is the record, or none for a failed load.
struct LoadCase {
    std::string name;
    QByteArray file;
    std::optional<QString> entry;
    std::optional<SSHConfig> expected;
};

std::vector<LoadCase> loadCases() {
    std::vector<LoadCase> cases = {
        {"empty object", "{}", std::nullopt, SSHConfig{"", "22", "", ""}},
        {"empty object, entry", "{}", "pw", SSHConfig{"", "22", "", "pw"}},
        {"all null", R"({"host":null,"port":null,"username":null,"password":null})", std::nullopt,
         SSHConfig{"", "22", "", ""}},
        {"empty texts stay empty", R"({"host":"","port":"","username":""})", std::nullopt,
         SSHConfig{"", "", "", ""}},
        {"any order, white space",
         " \n{ \"username\" : \"u\",\t\"port\":\"2222\" ,\r\n\"host\":\"h\" }\n ", std::nullopt,
         SSHConfig{"h", "2222", "u", ""}},
        {"extra members ignored", R"({"host":"h","other":{"x":[1,true]},"n":5})", std::nullopt,
         SSHConfig{"h", "22", "", ""}},
        {"escapes decoded", R"({"host":"\u4e2d\"\\\/\n","port":"\ud83d\udd11"})", std::nullopt,
         SSHConfig{"中\"\\/\n", "🔑", "", ""}},
        {"byte-order mark skipped", "\xEF\xBB\xBF{\"host\":\"h\"}", std::nullopt,
         SSHConfig{"h", "22", "", ""}},
        {"file password, no entry", R"({"host":"h","password":"from-file"})", std::nullopt,
         SSHConfig{"h", "22", "", "from-file"}},
        {"entry wins over file password", R"({"host":"h","password":"from-file"})", "from-store",
         SSHConfig{"h", "22", "", "from-store"}},
        {"empty entry wins over file password", R"({"host":"h","password":"from-file"})", "",
         SSHConfig{"h", "22", "", ""}},

        {"port as number", R"({"host":"MARK","port":22})", std::nullopt, std::nullopt},
        {"top-level array", R"(["MARK"])", std::nullopt, std::nullopt},
        {"bare string", R"("MARK")", std::nullopt, std::nullopt},
        {"bare number", "22", std::nullopt, std::nullopt},
        {"empty file", "", std::nullopt, std::nullopt},
        {"only a byte-order mark", "\xEF\xBB\xBF", std::nullopt, std::nullopt},
        {"not JSON", "host=MARK", std::nullopt, std::nullopt},
        {"unterminated", R"({"host":"MARK")", std::nullopt, std::nullopt},
        {"trailing garbage", R"({"host":"MARK"} MARK)", std::nullopt, std::nullopt},
        {"invalid UTF-8 byte", "{\"host\":\"MARK\xFF\"}", std::nullopt, std::nullopt},
        {"overlong UTF-8", "{\"host\":\"MARK\xC0\xAF\"}", std::nullopt, std::nullopt},
        {"UTF-8 encoded surrogate", "{\"host\":\"MARK\xED\xA0\x80\"}", std::nullopt, std::nullopt},
        {"truncated UTF-8 at the end", "{\"host\":\"MARK\"}\xE4\xB8", std::nullopt, std::nullopt},
        {"UTF-16 file", QByteArray("\xFF\xFE{\0}\0", 6), std::nullopt, std::nullopt},
        {"unknown login method", R"({"host":"MARK","login":"kerberos"})", std::nullopt,
         std::nullopt},
        {"login as a number", R"({"host":"MARK","login":1})", std::nullopt, std::nullopt},
    };
    // Under each of the four names, every JSON type but string and null fails the load.
    for (const char* member : {"host", "port", "username", "password"}) {
        for (const char* value : {"22", "true", "false", "[\"MARK\"]", "{\"MARK\":\"MARK\"}"}) {
            cases.push_back({std::string(member) + " = " + value,
                             QByteArray("{\"") + member + "\":" + value + "}", "MARK",
                             std::nullopt});
        }
    }
    return cases;
}

TEST_F(ConfigStoreTest, LoadCases) {
    for (const LoadCase& c : loadCases()) {
        SCOPED_TRACE(c.name);
        _log.clear();
        deleteEntry();
        // The entry of the server the file names (the legacy one when the file names none).
        if (c.entry)
            storeEntry(c.expected ? keyOf(*c.expected) : legacyKey(), *c.entry);
        writeFile(c.file);

        const std::optional<SSHConfig> got = load();
        EXPECT_EQ(got, c.expected);
        if (c.expected) {
            EXPECT_TRUE(_log.isEmpty()) << _log.join('\n').toStdString();
        } else {
            ASSERT_EQ(_log.size(), 1);
            const QString& line = _log.front();
            EXPECT_TRUE(line.startsWith(kLoadFailed + "FormatException(")) << line.toStdString();
            EXPECT_TRUE(line.endsWith(")")) << line.toStdString();
            // The failure names what is wrong, never the file's content.
            EXPECT_FALSE(line.contains("MARK")) << line.toStdString();
        }
        // A failed load leaves the file as it was.
        EXPECT_EQ(readFile(), c.file);
    }
}

TEST_F(ConfigStoreTest, JsonFailureGivesReasonAndOffset) {
    writeFile("\xEF\xBB\xBF{\"host\":\"h\" x}");
    EXPECT_EQ(load(), std::nullopt);
    ASSERT_EQ(_log.size(), 1);
    // The offset counts from the start of the file, the byte-order mark included.
    EXPECT_TRUE(_log.front().startsWith(kLoadFailed + "FormatException("))
        << _log.front().toStdString();
    EXPECT_TRUE(_log.front().contains(QRegularExpression(" at offset 1[0-9]\\)$")))
        << _log.front().toStdString();
}

TEST_F(ConfigStoreTest, UnreadableFileFailsTheLoadAndTheSaveRethrows) {
    // A directory where the file should be: refused to root as well.
    ASSERT_TRUE(QDir(_dir.path()).mkdir(kFileName));
    EXPECT_EQ(load(), std::nullopt);
    ASSERT_EQ(_log.size(), 1);
    EXPECT_TRUE(_log.front().startsWith(kLoadFailed + "FileSystemException("))
        << _log.front().toStdString();

    _log.clear();
    EXPECT_THROW(save({"h", "22", "u", "written-first"}), sshclock::FileSystemException);
    ASSERT_EQ(_log.size(), 1);
    EXPECT_TRUE(_log.front().startsWith("保存SSH配置失败: FileSystemException("))
        << _log.front().toStdString();
    expectNoLineHolds("written-first");
    // The file could not be written, so the entry written before it was taken back: a failed
    // save leaves no password behind for a server no file names.
    EXPECT_EQ(secretToolLookup(keyOf({"h", "22", "u", ""})), std::nullopt);
}

TEST_F(ConfigStoreTest, VanishedWorkingDirectoryFailsPathLoadAndSave) {
    QTemporaryDir doomed;
    ASSERT_TRUE(QDir::setCurrent(doomed.path()));
    ASSERT_TRUE(doomed.remove());

    EXPECT_THROW(runTask(ConfigManager::getConfigPath()), sshclock::Error);
    EXPECT_TRUE(_log.isEmpty()) << "getConfigPath writes no log line";
    EXPECT_EQ(load(), std::nullopt);
    ASSERT_EQ(_log.size(), 1);
    EXPECT_TRUE(_log.front().startsWith(kLoadFailed)) << _log.front().toStdString();
    EXPECT_THROW(save({"h", "22", "u", "p"}), sshclock::Error);
    ASSERT_EQ(_log.size(), 2);
    EXPECT_TRUE(_log.back().startsWith("保存SSH配置失败: ")) << _log.back().toStdString();
}

TEST_F(ConfigStoreTest, EachWorkingDirectoryHasItsOwnFile) {
    QTemporaryDir other;
    ASSERT_TRUE(other.isValid());
    save({"first", "1", "u1", "p1"});
    ASSERT_TRUE(QDir::setCurrent(other.path()));
    EXPECT_EQ(runTask(ConfigManager::getConfigPath()), other.path() + "/" + kFileName);
    EXPECT_EQ(load(), std::nullopt) << "the other directory has no file yet";
    save({"second", "2", "u2", "p2"});

    // Each file's password lives in the entry of the server it names: saving the second
    // server never hands its password to the first.
    EXPECT_EQ(load(), (SSHConfig{"second", "2", "u2", "p2"}));
    ASSERT_TRUE(QDir::setCurrent(_dir.path()));
    EXPECT_EQ(runTask(ConfigManager::getConfigPath()), _dir.path() + "/" + kFileName);
    EXPECT_EQ(load(), (SSHConfig{"first", "1", "u1", "p1"}));
}

// ---- overlapping operations -------------------------------------------------------------

TEST_F(ConfigStoreTest, LoadOverlappingASaveSeesOneWholeRecord) {
    const SSHConfig before{"old-host", "1", "old-user", "old-pass"};
    const SSHConfig after{"new-host", "2", "new-user", "new-pass"};
    save(before);

    // Started in this order with no wait between them: the save is busy with the store
    // entry when the load begins. Unordered, the load would pair the old file with the new
    // password.
    std::optional<SSHConfig> seen;
    runTask([&]() -> QCoro::Task<void> {
        auto saving = ConfigManager::saveSSHConfig(after);
        auto loading = ConfigManager::loadSSHConfig();
        co_await std::move(saving);
        seen = co_await std::move(loading);
    }());
    EXPECT_TRUE(seen == before || seen == after) << describe(seen);
    EXPECT_EQ(load(), after);
}

TEST_F(ConfigStoreTest, OverlappingSavesAndLoadsNeverMixRecordsAndTheLastSaveWins) {
    std::vector<SSHConfig> records;
    for (int i = 0; i < 6; ++i) {
        const QString n = QString::number(i);
        records.push_back({"host-" + n, "port-" + n, "user-" + n, "pass-" + n});
    }
    save(records.front());

    std::vector<std::optional<SSHConfig>> seen;
    runTask([&]() -> QCoro::Task<void> {
        std::vector<QCoro::Task<void>> saves;
        std::vector<QCoro::Task<std::optional<SSHConfig>>> loads;
        for (std::size_t i = 1; i < records.size(); ++i) {
            saves.push_back(ConfigManager::saveSSHConfig(records[i]));
            loads.push_back(ConfigManager::loadSSHConfig());
        }
        for (auto& s : saves)
            co_await std::move(s);
        for (auto& l : loads)
            seen.push_back(co_await std::move(l));
    }());

    for (const auto& s : seen) {
        ASSERT_TRUE(s.has_value());
        EXPECT_NE(std::find(records.begin(), records.end(), *s), records.end())
            << "a load mixed two records: " << describe(s);
    }
    EXPECT_EQ(load(), records.back());
    EXPECT_EQ(readFile(), sshclock::encodeSettingsFile(records.back()));
}

// ---- the server list ----------------------------------------------------------------------

std::vector<SSHConfig> loadAll() {
    return runTask(ConfigManager::loadServers());
}
void saveAs(SSHConfig server, std::optional<SSHConfig> replacing) {
    runTask(ConfigManager::saveServer(std::move(server), std::move(replacing)));
}

const SSHConfig kA{"a.example", "22", "root", "pa"};
const SSHConfig kB{"b.example", "2222", "ops", "pb"};
const SSHConfig kC{"10.0.0.3", "22", "admin", "pc"};

// One row per sequence of saves: the file it must leave, byte for byte, and the list a load
// gives back with every password from its own entry. Servers are named by their index in
// `kServers`; a save is {server, the server it replaces or -1 for a new one}.
const SSHConfig kB2{"b.example", "2200", "ops", "pb2"};
const SSHConfig kBAgain{"b.example", "2222", "ops", "new"};
const SSHConfig kAAgain{"a.example", "22", "root", "x"};
const SSHConfig kOld{"old", "22", "u", "file-pw"};
const std::vector<SSHConfig> kServers = {kA, kB, kC, kB2, kBAgain, kAAgain, kOld};

struct ListCase {
    std::string name;
    QByteArray before; // the file before the saves; empty: none
    std::vector<std::pair<int, int>> saves;
    QByteArray file;
    std::vector<int> loaded;
};

TEST_F(ConfigStoreTest, ServerListSavesLeaveExactlyThisFile) {
    const std::vector<ListCase> cases = {
        {"one server: today's shape",
         "",
         {{0, -1}},
         R"({"host":"a.example","port":"22","username":"root"})",
         {0}},
        {"three servers: the rest in \"servers\"",
         "",
         {{0, -1}, {1, -1}, {2, -1}},
         R"({"host":"a.example","port":"22","username":"root","servers":[)"
         R"({"host":"b.example","port":"2222","username":"ops"},)"
         R"({"host":"10.0.0.3","port":"22","username":"admin"}]})",
         {0, 1, 2}},
        {"edit keeps the place",
         "",
         {{0, -1}, {1, -1}, {2, -1}, {3, 1}},
         R"({"host":"a.example","port":"22","username":"root","servers":[)"
         R"({"host":"b.example","port":"2200","username":"ops"},)"
         R"({"host":"10.0.0.3","port":"22","username":"admin"}]})",
         {0, 3, 2}},
        {"adding a saved server again replaces it",
         "",
         {{0, -1}, {1, -1}, {4, -1}},
         R"({"host":"a.example","port":"22","username":"root","servers":[)"
         R"({"host":"b.example","port":"2222","username":"ops"}]})",
         {0, 4}},
        {"editing into another saved server leaves one",
         "",
         {{0, -1}, {1, -1}, {5, 1}},
         R"({"host":"a.example","port":"22","username":"root"})",
         {5}},
        {"old one-server file: its server stays first, its password kept",
         R"({"host":"old","port":"22","username":"u","password":"file-pw"})",
         {{1, -1}},
         R"({"host":"old","port":"22","username":"u","servers":[)"
         R"({"host":"b.example","port":"2222","username":"ops"}]})",
         {6, 1}},
    };
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.name);
        deleteEntry();
        QFile::remove(filePath());
        if (!c.before.isEmpty())
            writeFile(c.before);
        for (const auto& [server, replacing] : c.saves)
            saveAs(kServers[server],
                   replacing < 0 ? std::nullopt : std::optional<SSHConfig>(kServers[replacing]));
        EXPECT_EQ(readFile(), c.file);
        std::vector<SSHConfig> expected;
        for (int i : c.loaded)
            expected.push_back(kServers[i]);
        EXPECT_EQ(loadAll(), expected);
        // The one-server reader still finds the first server.
        EXPECT_EQ(load(), expected.front());
    }
    // A list of one is written exactly as the one-server save writes it.
    deleteEntry();
    QFile::remove(filePath());
    save(kA);
    const QByteArray single = readFile();
    QFile::remove(filePath());
    saveAs(kA, std::nullopt);
    EXPECT_EQ(readFile(), single);
    EXPECT_EQ(single, sshclock::encodeServerList({kA}));
}

TEST_F(ConfigStoreTest, OneServerSaveReplacesTheFirstAndKeepsTheOthers) {
    saveAs(kA, std::nullopt);
    saveAs(kB, std::nullopt);
    save(kC);
    EXPECT_EQ(loadAll(), (std::vector<SSHConfig>{kC, kB}));
}

TEST_F(ConfigStoreTest, LegacyEntryGoesToTheFirstServerOnly) {
    writeFile(R"({"host":"old","port":"22","username":"u","servers":[)"
              R"({"host":"b.example","port":"2222","username":"ops"}]})");
    storeEntry(legacyKey(), "legacy-pw");
    const std::vector<SSHConfig> loaded = loadAll();
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0].password, "legacy-pw");
    EXPECT_EQ(loaded[1].password, "");
    EXPECT_FALSE(secretToolLookup(keyOf(loaded[1])).has_value());
}

TEST_F(ConfigStoreTest, DeletingAServerRemovesItsEntryAndLeavesKnownHostsAlone) {
    saveAs(kA, std::nullopt);
    saveAs(kB, std::nullopt);
    saveAs(kC, std::nullopt);
    const QString knownHosts = _dir.path() + "/known_hosts";
    const QByteArray pinned = "[b.example]:2222 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFake\n";
    {
        QFile f(knownHosts);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(pinned);
    }
    _log.clear();
    runTask(ConfigManager::deleteServer(kB));
    EXPECT_EQ(_log, QStringList{"已删除服务器: ops@b.example:2222"});
    EXPECT_EQ(loadAll(), (std::vector<SSHConfig>{kA, kC}));
    EXPECT_FALSE(secretToolLookup(keyOf(kB)).has_value()) << "the deleted server's password stays";
    EXPECT_EQ(secretToolLookup(keyOf(kA)), QByteArray("pa"));
    EXPECT_EQ(secretToolLookup(keyOf(kC)), QByteArray("pc"));
    QFile f(knownHosts);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), pinned);

    // The first server goes too: the second becomes the file's top-level server.
    runTask(ConfigManager::deleteServer(kA));
    EXPECT_EQ(readFile(), sshclock::encodeSettingsFile(kC));
    // The last one: no file, no entry.
    runTask(ConfigManager::deleteServer(kC));
    EXPECT_FALSE(QFile::exists(filePath()));
    EXPECT_FALSE(secretToolLookup(keyOf(kC)).has_value());
    EXPECT_EQ(loadAll(), std::vector<SSHConfig>{});
}

TEST_F(ConfigStoreTest, DeletingTheFirstServerAlsoRemovesTheLegacyEntry) {
    writeFile(R"({"host":"old","port":"22","username":"u"})");
    storeEntry(legacyKey(), "legacy-pw");
    runTask(ConfigManager::deleteServer({"old", "22", "u", ""}));
    EXPECT_FALSE(secretToolLookup(legacyKey()).has_value());
    EXPECT_FALSE(secretToolLookup(keyOf({"old", "22", "u", ""})).has_value());
}

// Another instance of the app is a second process: it holds the lock file while it writes
// its own list. A save that read the file before that write would drop the other server.
TEST_F(ConfigStoreTest, SaveWaitsForAnotherInstanceAndKeepsWhatItWrote) {
    saveAs(kA, std::nullopt);
    QProcess other;
    other.setProgram(QStringLiteral("/usr/bin/python3"));
    other.setArguments(
        {QStringLiteral("-c"),
         QStringLiteral(
             "import fcntl,os,sys,time\n"
             "p=sys.argv[1]\n"
             // QLockFile's format: pid, application name (empty: not compared with the
             // process's), host name; held while the file exists and the process runs.
             "fd=os.open(p+'.lock',os.O_WRONLY|os.O_CREAT|os.O_EXCL,0o644)\n"
             "os.write(fd,(str(os.getpid())+'\\n\\n'+os.uname().nodename+'\\n').encode())\n"
             "fcntl.flock(fd,fcntl.LOCK_EX)\n"
             "print('locked',flush=True)\n"
             "time.sleep(0.5)\n"
             "open(p+'.new','w').write(sys.stdin.readline().strip())\n"
             "os.rename(p+'.new',p)\n"
             "os.close(fd); os.unlink(p+'.lock')\n"),
         filePath()});
    other.start();
    ASSERT_TRUE(other.waitForStarted());
    other.write(sshclock::encodeServerList({kA, kB}) + "\n");
    ASSERT_TRUE(other.waitForReadyRead(10000));
    ASSERT_EQ(other.readLine().trimmed(), "locked");
    saveAs(kC, std::nullopt);
    ASSERT_TRUE(other.state() == QProcess::NotRunning || other.waitForFinished(10000));
    EXPECT_EQ(other.exitCode(), 0) << other.readAllStandardError().toStdString();
    const std::vector<SSHConfig> loaded = loadAll();
    ASSERT_EQ(loaded.size(), 3u) << readFile().toStdString();
    EXPECT_EQ(loaded[0].host, kA.host);
    EXPECT_EQ(loaded[1].host, kB.host);
    EXPECT_EQ(loaded[2], kC);
}

// What a saver killed at the wrong moment leaves: the lock file itself, empty (killed between
// making it and writing into it) or still named by a process that held it when it died.
// Neither may hold up the next save (a lock file judged stale by its age would, for as long
// as that age is).
TEST_F(ConfigStoreTest, ALockLeftByAKilledSaverDoesNotHoldUpTheNextSave) {
    const struct {
        const char* name;
        const char* script;
    } leftovers[] = {
        {"empty lock file", "import sys\nopen(sys.argv[1]+'.lock','w').close()\n"},
        {"holder killed", "import fcntl,os,signal,sys\n"
                          "fd=os.open(sys.argv[1]+'.lock',os.O_RDWR|os.O_CREAT,0o600)\n"
                          "fcntl.flock(fd,fcntl.LOCK_EX)\n"
                          "os.kill(os.getpid(),signal.SIGKILL)\n"},
    };
    for (const auto& leftover : leftovers) {
        SCOPED_TRACE(leftover.name);
        QFile::remove(filePath());
        QProcess::execute(QStringLiteral("/usr/bin/python3"),
                          {QStringLiteral("-c"), QString::fromUtf8(leftover.script), filePath()});
        ASSERT_TRUE(QFile::exists(filePath() + QStringLiteral(".lock")));
        EXPECT_NO_THROW(saveAs(kA, std::nullopt));
        EXPECT_EQ(loadAll(), std::vector<SSHConfig>{kA});
        // The save's own lock goes with it.
        EXPECT_FALSE(QFile::exists(filePath() + QStringLiteral(".lock")));
    }
}

TEST_F(ConfigStoreTest, BadServersMemberFailsTheListLoadButNotTheOneServerLoad) {
    for (const QByteArray& file :
         {QByteArray(R"({"host":"h","servers":5})"), QByteArray(R"({"host":"h","servers":["x"]})"),
          QByteArray(R"({"host":"h","servers":[{"port":22}]})")}) {
        SCOPED_TRACE(file.toStdString());
        writeFile(file);
        EXPECT_THROW(loadAll(), sshclock::FormatException);
        EXPECT_EQ(load(), (SSHConfig{"h", "22", "", ""}));
    }
}

// ---- the start-up check -------------------------------------------------------------------

TEST_F(ConfigStoreTest, ProbeFindsTheStoreReachableWithAndWithoutTheEntry) {
    EXPECT_EQ(runTask(ConfigManager::probeCredentialStore()), std::nullopt);
    storeEntry(legacyKey(), "x");
    EXPECT_EQ(runTask(ConfigManager::probeCredentialStore()), std::nullopt);
}

} // namespace
