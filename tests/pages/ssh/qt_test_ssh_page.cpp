// The settings screen's state against stand-in store and remote call: validation, the order
// of flag changes and notices, the opening load, saves, the path lookups, and a screen that
// closes while its work is still under way.

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "fake_services.h"
#include "login_guard.h"
#include "run_task.h"
#include "ssh_errors.h"

using namespace sshclock;
using namespace sshclock::testing;

namespace {

// Drives SSHPage directly, without QML, and checks what reaches the fake hooks and the notice log.
// The hooks read the fields of `fake` when they are called, so a test can change an answer or add
// a gate after the page is open. runTask carries a returned task to its end; _testConnection and
// _saveConfig only start the work, so tests that hold a gate closed use them and spin the event
// loop themselves. The second fixture repeats the setup with a store that keeps a list of servers.
const QString kPortMessage = QStringLiteral("请输入有效的端口号 (1-65535)");

class SSHPageTest : public ::testing::Test {
protected:
    void SetUp() override { fake.install(); }
    // The installed hooks point into `fake`, which is destroyed with the fixture, so they must be
    // gone before the next test.
    void TearDown() override { resetScreenServices(); }

    // A fresh screen whose opening load and first path lookup have settled.
    std::unique_ptr<SSHPage> openPage() {
        // The constructor starts the load and the path lookup, and the short spin lets them
        // finish. If a gate in `fake` is still closed, the page is returned with that work
        // pending.
        auto page = std::make_unique<SSHPage>();
        spinBriefly();
        return page;
    }
    // Where `fake.saved` is set, call this after the opening load has ended, since a load that
    // arrives later replaces these texts. The login method is left as it is.
    static void fillValid(SSHPage& page) {
        page.setHostText("10.0.0.5");
        page.setPortText("22");
        page.setUsernameText("admin");
        page.setPasswordText("secret");
    }

    FakeServices fake;
    NoticeLog notices;
};

TEST_F(SSHPageTest, NoSettingsLeaveTheInitialTexts) {
    auto page = openPage();
    // The count proves that the load has ended, so the texts below are what an empty store leaves
    // and not merely those shown before its answer.
    EXPECT_EQ(fake.loadsFinished, 1);
    EXPECT_EQ(page->hostText(), "192.168.1.100");
    EXPECT_EQ(page->portText(), "22");
    EXPECT_EQ(page->usernameText(), "root");
    EXPECT_EQ(page->passwordText(), "");
    EXPECT_FALSE(page->isLoading());
    EXPECT_FALSE(page->isConnected());
    EXPECT_TRUE(notices.entries.empty());
}

TEST_F(SSHPageTest, SavedSettingsReplaceTextTypedBeforeTheyArrive) {
    // The padded host, the port that is no number and the empty user name show that loading
    // neither trims nor validates.
    fake.saved = SSHConfig(" srv ", "abc", "", "pw");
    fake.loadGate = std::make_shared<Gate>();
    SSHPage page;
    // The first draw has the initial texts; the operator types before the load ends.
    EXPECT_EQ(page.hostText(), "192.168.1.100");
    page.setHostText("typed");
    page.setPasswordText("typed too");
    fake.loadGate->open();
    ASSERT_TRUE(spinUntil([&] { return fake.loadsFinished == 1; }));
    // The hook counts before it returns its result, so the count alone does not prove that the
    // page has taken the new texts.
    spinBriefly();
    EXPECT_EQ(page.hostText(), " srv ");
    EXPECT_EQ(page.portText(), "abc");
    EXPECT_EQ(page.usernameText(), "");
    EXPECT_EQ(page.passwordText(), "pw");
    EXPECT_TRUE(notices.entries.empty());
}

// Each row: the port text, the message it gives ("" when valid) and the port a test uses.
struct PortCase {
    const char* text;
    const char* message;
    // 0 is never a valid port, so here it marks a row in which no remote call may happen.
    qint64 port;
};

TEST_F(SSHPageTest, PortTable) {
    // The rows sit on both sides of each limit: 0 and 1, 65535 and 65536. Outer spaces, a plus
    // sign and hexadecimal are accepted, so "0x16" is 16 + 6 = 22. An inner space or a fraction is
    // not. Only the empty text gets the message for a missing port; three spaces get the range
    // message.
    const PortCase cases[] = {
        {"22", "", 22},
        {"1", "", 1},
        {"65535", "", 65535},
        {" 22 ", "", 22},
        {"+22", "", 22},
        {"0x16", "", 22},
        {"0X16", "", 22},
        {"0", "请输入有效的端口号 (1-65535)", 0},
        {"65536", "请输入有效的端口号 (1-65535)", 0},
        {"-1", "请输入有效的端口号 (1-65535)", 0},
        {"-22", "请输入有效的端口号 (1-65535)", 0},
        {"22.0", "请输入有效的端口号 (1-65535)", 0},
        {"abc", "请输入有效的端口号 (1-65535)", 0},
        {"   ", "请输入有效的端口号 (1-65535)", 0},
        {"2 2", "请输入有效的端口号 (1-65535)", 0},
        // Beyond 64 bits is no number at all, not a big port.
        {"99999999999999999999", "请输入有效的端口号 (1-65535)", 0},
        // 2^32 + 22 must not wrap round to 22.
        {"4294967318", "请输入有效的端口号 (1-65535)", 0},
        {"", "请输入端口号", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The fake and the notice log live through the whole table while the page is new for each
        // row, so the records of the row before must go.
        fake.calls.clear();
        notices.entries.clear();
        auto page = openPage();
        fillValid(*page);
        page->setPortText(QString::fromUtf8(c.text));
        runTask(page->testConnection());
        EXPECT_EQ(page->portMessage(), QString::fromUtf8(c.message));
        if (c.port == 0) {
            EXPECT_TRUE(fake.calls.empty());
            EXPECT_TRUE(notices.entries.empty());
        } else {
            ASSERT_EQ(fake.calls.size(), 1u);
            EXPECT_EQ(fake.calls[0].port, c.port);
        }
    }
}

TEST_F(SSHPageTest, AllFourEmptyShowFourMessagesAndNothingElse) {
    auto page = openPage();
    page->setHostText("");
    page->setPortText("");
    page->setUsernameText("");
    page->setPasswordText("");
    // The spies are attached after the page has opened, so they count only what the press itself
    // changes.
    QSignalSpy loading(page.get(), &SSHPage::isLoadingChanged);
    QSignalSpy connected(page.get(), &SSHPage::isConnectedChanged);
    runTask(page->testConnection());
    EXPECT_EQ(page->hostMessage(), "请输入服务器地址");
    EXPECT_EQ(page->portMessage(), "请输入端口号");
    EXPECT_EQ(page->usernameMessage(), "请输入用户名");
    EXPECT_EQ(page->passwordMessage(), "请输入密码");
    EXPECT_EQ(loading.count(), 0);
    EXPECT_EQ(connected.count(), 0);
    EXPECT_TRUE(fake.calls.empty());
    // Absence can only be checked after the event loop has had time to deliver anything the press
    // may have queued.
    spinBriefly();
    EXPECT_TRUE(notices.entries.empty());
}

// The login method decides which fields a test needs: the password for 密码, the key file for
// 密钥文件 (the password is then sudo's, optional), neither for SSH 代理.
TEST_F(SSHPageTest, LoginMethodDecidesWhichFieldsAreNeeded) {
    // `method` is the index that setLoginMethod takes: 0 password, 1 key file, 2 agent. In the
    // third row both texts are empty, yet only the key file gets a message, because the password
    // is optional there.
    struct Row {
        int method;
        QString keyFile, password;
        bool valid;
        QString passwordMessage, keyFileMessage;
    };
    for (const Row& r : std::vector<Row>{
             {0, "", "", false, "请输入密码", ""},
             {0, "/k", "pw", true, "", ""},
             {1, "", "", false, "", "请选择密钥文件"},
             {1, "/k", "", true, "", ""},
             {2, "", "", true, "", ""},
         }) {
        auto page = openPage();
        fillValid(*page);
        page->setLoginMethod(r.method);
        page->setKeyFileText(r.keyFile);
        page->setPasswordText(r.password);
        // This call has to come before the message checks: it returns the verdict and also sets
        // the messages.
        EXPECT_EQ(page->_validateForm(), r.valid) << r.method;
        EXPECT_EQ(page->passwordMessage(), r.passwordMessage) << r.method;
        EXPECT_EQ(page->keyFileMessage(), r.keyFileMessage) << r.method;
    }
}

TEST_F(SSHPageTest, KeyLoginIsLoadedSavedAndTestedWithItsOptions) {
    SSHConfig saved("h", "22", "ops", "");
    saved.login = SSHConfig::Login::KeyFile;
    saved.keyFile = "/home/ops/.ssh/id_ed25519";
    saved.passphrase = "phrase";
    fake.saved = saved;
    auto page = openPage();
    EXPECT_EQ(page->loginMethod(), 1);
    EXPECT_EQ(page->keyFileText(), saved.keyFile);
    EXPECT_EQ(page->passphraseText(), "phrase");

    runTask(page->saveConfig());
    ASSERT_EQ(fake.saves.size(), 1u);
    // The whole record is compared, so a field lost between loading and saving, such as the
    // passphrase, would fail here.
    EXPECT_EQ(fake.saves[0], saved);

    runTask(page->testConnection());
    ASSERT_EQ(fake.calls.size(), 1u);
    // Only the runWithLogin hook fills `login`, so a value here proves that the page chose that
    // hook and not runRemote.
    ASSERT_TRUE(fake.calls[0].login);
    EXPECT_EQ(fake.calls[0].login->identityFiles, QStringList{saved.keyFile});
    EXPECT_FALSE(fake.calls[0].login->useAgent);
    // No password stored: the server (and sudo) get none rather than an empty one.
    EXPECT_TRUE(fake.calls[0].asked);
    EXPECT_EQ(fake.calls[0].password, std::nullopt);
    EXPECT_TRUE(page->isConnected());

    // The agent: no key file in the record, the agent in the options.
    page->setLoginMethod(2);
    runTask(page->saveConfig());
    ASSERT_EQ(fake.saves.size(), 2u);
    EXPECT_EQ(fake.saves[1].login, SSHConfig::Login::Agent);
    // The form was loaded with a key file and a passphrase; a record for the agent must not carry
    // them along.
    EXPECT_EQ(fake.saves[1].keyFile, "");
    EXPECT_EQ(fake.saves[1].passphrase, "");
    runTask(page->testConnection());
    ASSERT_EQ(fake.calls.size(), 2u);
    EXPECT_TRUE(fake.calls[1].login->useAgent);
    EXPECT_TRUE(fake.calls[1].login->identityFiles.isEmpty());
}

TEST_F(SSHPageTest, ANewPressClearsMessagesOfFieldsNowValid) {
    auto page = openPage();
    page->setHostText("");
    page->setPasswordText("");
    runTask(page->testConnection());
    EXPECT_FALSE(page->hostMessage().isEmpty());
    // Typing alone neither shows nor clears a message.
    page->setHostText("h");
    page->setPasswordText("p");
    EXPECT_FALSE(page->hostMessage().isEmpty());
    EXPECT_FALSE(page->passwordMessage().isEmpty());
    runTask(page->testConnection());
    EXPECT_EQ(page->hostMessage(), "");
    EXPECT_EQ(page->passwordMessage(), "");
    // The first press failed validation and made no call, so the one call belongs to the second
    // press.
    EXPECT_EQ(fake.calls.size(), 1u);
}

// The host is trimmed (a name with spaces around it is never meant); the other fields keep
// their spaces.
TEST_F(SSHPageTest, TheHostIsTrimmedAndOtherSpacesAreNotEmpty) {
    auto page = openPage();
    page->setHostText("   ");
    page->setUsernameText(" ");
    page->setPasswordText(" ");
    EXPECT_FALSE(page->_validateForm());
    EXPECT_EQ(page->hostMessage(), "请输入服务器地址");
    EXPECT_EQ(page->usernameMessage(), "");
    EXPECT_EQ(page->passwordMessage(), "");
    page->setHostText(" \tsrv.example \t");
    EXPECT_TRUE(page->_validateForm());
    // The remote call is made to fail on purpose; its host and user name are recorded before the
    // failure is thrown.
    fake.remoteFailure = "no such host";
    runTask(page->testConnection());
    ASSERT_EQ(fake.calls.size(), 1u);
    EXPECT_EQ(fake.calls[0].host, "srv.example");
    EXPECT_EQ(fake.calls[0].username, " ");
    runTask(page->saveConfig());
    ASSERT_EQ(fake.saves.size(), 1u);
    EXPECT_EQ(fake.saves[0].host, "srv.example");
    // The field shows the trimmed host too, so the screen agrees with the saved record.
    EXPECT_EQ(page->hostText(), "srv.example");
    // One notice comes from the failed test and one from the save. The two validation calls post
    // none.
    ASSERT_EQ(notices.entries.size(), 2u);
    EXPECT_EQ(notices.entries[0].text, "连接失败: FakeFailure(no such host)");
}

TEST_F(SSHPageTest, ASuccessfulTestRunsTheEchoWithTheFieldTexts) {
    auto page = openPage();
    fillValid(*page);
    runTask(page->testConnection());
    ASSERT_EQ(fake.calls.size(), 1u);
    const auto& call = fake.calls[0];
    EXPECT_EQ(call.host, "10.0.0.5");
    EXPECT_EQ(call.username, "admin");
    EXPECT_EQ(call.command, "echo \"SSH connection test successful\"");
    // The length pins the exact command: "echo" and a space make 5, the two quotes 2 and the text
    // between them 30, together 37.
    EXPECT_EQ(call.command.size(), 37);
    EXPECT_EQ(call.password, QString("secret"));
    EXPECT_TRUE(page->isConnected());
    EXPECT_FALSE(page->isLoading());
    ASSERT_EQ(notices.entries.size(), 1u);
    EXPECT_EQ(notices.entries[0].text, "连接成功！");
    EXPECT_EQ(notices.entries[0].kind, Notices::Kind::Default);
    // The test neither saves nor reads the saved settings.
    EXPECT_TRUE(fake.saves.empty());
    // The one load is that of the opening page.
    EXPECT_EQ(fake.loadsFinished, 1);
}

// Records flag changes and notices in one sequence, to check their order.
struct Timeline {
    std::vector<QString> events;
    Timeline(SSHPage& page) {
        // The lambdas keep the address of this object, so a Timeline must not be copied or moved
        // once it is built.
        QObject::connect(&page, &SSHPage::isLoadingChanged, [this, &page] {
            events.push_back(page.isLoading() ? "loading" : "idle");
        });
        QObject::connect(&page, &SSHPage::isConnectedChanged, [this, &page] {
            events.push_back(page.isConnected() ? "connected" : "disconnected");
        });
        // The notices object is shared by the tests, so the connection has the page as its context
        // and ends when the page is destroyed.
        QObject::connect(Notices::instance(), &Notices::posted, &page,
                         [this](const QString& text) { events.push_back("notice " + text); });
    }
};

TEST_F(SSHPageTest, FlagsAndNoticesComeInOrderAndAFailureClearsAnEarlierSuccess) {
    auto page = openPage();
    fillValid(*page);
    Timeline timeline(*page);
    runTask(page->testConnection());
    // The connected flag is already set when the notice appears, and the loading flag falls last,
    // so nothing can start between the outcome and its notice.
    EXPECT_EQ(timeline.events,
              (std::vector<QString>{"loading", "connected", "notice 连接成功！", "idle"}));

    // Edits and saves keep the screen connected.
    page->setHostText("10.0.0.6");
    runTask(page->saveConfig());
    EXPECT_TRUE(page->isConnected());

    timeline.events.clear();
    notices.entries.clear();
    fake.remoteFailure = "All authentication methods failed";
    fake.remoteGate = std::make_shared<Gate>();
    // runTask would wait for the closed gate here, so the test is only started and the flags are
    // checked while it hangs.
    page->_testConnection();
    spinBriefly();
    // While the new test runs the earlier outcome stands.
    EXPECT_TRUE(page->isLoading());
    EXPECT_TRUE(page->isConnected());
    fake.remoteGate->open();
    ASSERT_TRUE(spinUntil([&] { return !page->isLoading(); }));
    // "disconnected" appears because the earlier success was still standing; the flag falls when
    // the failure arrives and not when the test starts.
    EXPECT_EQ(timeline.events,
              (std::vector<QString>{
                  "loading", "disconnected",
                  "notice 连接失败: FakeFailure(All authentication methods failed)", "idle"}));
    ASSERT_EQ(notices.entries.size(), 1u);
    // A failed test is not painted red.
    EXPECT_EQ(notices.entries[0].kind, Notices::Kind::Default);
}

TEST_F(SSHPageTest, WhileATestRunsNoSecondTestOrSaveStarts) {
    auto page = openPage();
    fillValid(*page);
    fake.remoteGate = std::make_shared<Gate>();
    page->_testConnection();
    spinBriefly();
    ASSERT_TRUE(page->isLoading());
    // The loading flag is up, so this press and the save after it are ignored.
    page->_testConnection();
    page->_saveConfig();
    spinBriefly();
    EXPECT_EQ(fake.calls.size(), 1u);
    EXPECT_TRUE(fake.saves.empty());
    fake.remoteGate->open();
    ASSERT_TRUE(spinUntil([&] { return !page->isLoading(); }));
    // Afterwards both work again.
    runTask(page->saveConfig());
    // Exactly one save shows that the one pressed during the test was dropped and not kept for
    // later; a queued one would make two.
    EXPECT_EQ(fake.saves.size(), 1u);
}

TEST_F(SSHPageTest, ThePasswordIsReadWhenTheServerAsks) {
    auto page = openPage();
    fillValid(*page);
    fake.remoteGate = std::make_shared<Gate>();
    page->_testConnection();
    // The page hands over a source for the password and not its text. The fake asks that source
    // only after the gate opens, so it gets the text of that moment.
    spinBriefly();
    // Typed after the press, before the server is ready for the login.
    page->setPasswordText("typed later");
    fake.remoteGate->open();
    ASSERT_TRUE(spinUntil([&] { return fake.callsFinished == 1; }));
    EXPECT_EQ(fake.calls[0].password, QString("typed later"));
}

TEST_F(SSHPageTest, InvalidFieldsStillSaveUnchanged) {
    auto page = openPage();
    page->setHostText("");
    // This port is valid for a test, where it means 22, but the save must keep the text with its
    // spaces and its hexadecimal form.
    page->setPortText(" 0x16 ");
    page->setUsernameText("  用户 ");
    page->setPasswordText("");
    // The empty host and password stop this press before any remote call. It posts no notice, so
    // the single entry checked below is the one from the save.
    runTask(page->testConnection());
    const QString portMessageBefore = page->portMessage();
    runTask(page->saveConfig());
    ASSERT_EQ(fake.saves.size(), 1u);
    EXPECT_EQ(fake.saves[0], SSHConfig("", " 0x16 ", "  用户 ", ""));
    ASSERT_EQ(notices.entries.size(), 1u);
    EXPECT_EQ(notices.entries[0].text, "配置已保存到本地文件");
    EXPECT_EQ(notices.entries[0].kind, Notices::Kind::Default);
    // Saving leaves the messages of the last test press as they were.
    EXPECT_EQ(page->hostMessage(), "请输入服务器地址");
    EXPECT_EQ(page->portMessage(), portMessageBefore);
    EXPECT_EQ(page->passwordMessage(), "请输入密码");
}

TEST_F(SSHPageTest, AFailedSaveIsRed) {
    auto page = openPage();
    fake.saveFailure = "The name org.freedesktop.secrets was not provided";
    QSignalSpy loading(page.get(), &SSHPage::isLoadingChanged);
    runTask(page->saveConfig());
    ASSERT_EQ(notices.entries.size(), 1u);
    EXPECT_EQ(notices.entries[0].text,
              "保存配置失败: FakeFailure(The name org.freedesktop.secrets was not provided)");
    // A failed save has the failure kind, unlike a failed connection test, which keeps the default
    // kind.
    EXPECT_EQ(notices.entries[0].kind, Notices::Kind::Failure);
    // A save does not touch the loading flag, which is why it does not block other actions.
    EXPECT_EQ(loading.count(), 0);
}

TEST_F(SSHPageTest, TwoSavesMayOverlapAndEachEndsInItsNotice) {
    auto page = openPage();
    // Both saves wait on this one gate, so opening it once releases the two together.
    fake.saveGate = std::make_shared<Gate>();
    page->setHostText("first");
    page->_saveConfig();
    page->setHostText("second");
    page->_saveConfig();
    spinBriefly();
    ASSERT_EQ(fake.saves.size(), 2u);
    // The record is taken from the fields at the press. The first save keeps "first" although the
    // field was changed while it was still waiting.
    EXPECT_EQ(fake.saves[0].host, "first");
    EXPECT_EQ(fake.saves[1].host, "second");
    fake.saveGate->open();
    ASSERT_TRUE(spinUntil([&] { return notices.entries.size() == 2; }));
}

TEST_F(SSHPageTest, AClosedScreenShowsNothingButItsWorkRunsOn) {
    // A test, a save and the opening load, each still under way when the screen goes.
    fake.saved = SSHConfig("late", "2222", "late", "late");
    fake.loadGate = std::make_shared<Gate>();
    fake.remoteGate = std::make_shared<Gate>();
    fake.saveGate = std::make_shared<Gate>();
    // Built directly and not through openPage, because the load is held by its gate and is meant
    // to be unfinished when the page goes.
    auto page = std::make_unique<SSHPage>();
    fillValid(*page);
    // A save may run beside a test when it starts first.
    page->_saveConfig();
    page->_testConnection();
    spinBriefly();
    ASSERT_EQ(fake.calls.size(), 1u);
    ASSERT_EQ(fake.saves.size(), 1u);
    // From here on three pieces of work are suspended without their page, and none of them may
    // touch it when it resumes.
    page.reset();

    fake.remoteGate->open();
    fake.saveGate->open();
    fake.loadGate->open();
    ASSERT_TRUE(spinUntil([&] {
        return fake.callsFinished == 1 && fake.savesFinished == 1 && fake.loadsFinished == 1;
    }));
    // The counters rise inside the hooks, before the code that called them continues, so a notice
    // posted too late would only show after another spin.
    spinBriefly();
    EXPECT_TRUE(notices.entries.empty());
    // The running test still logged in with what the field held.
    EXPECT_EQ(fake.calls[0].password, QString("secret"));
}

TEST_F(SSHPageTest, ThePathIsAbsentUntilKnownAndAskedAgainAtEveryFlagChange) {
    // The last answer repeats when the list runs out, so the null entry serves the third lookup
    // and every later one.
    fake.pathAnswers = {QString("/a/ssh_config.json"), QString("/b/ssh_config.json"), std::nullopt};
    auto first = std::make_shared<Gate>();
    // Each lookup takes one gate off this queue. With a single gate, only the opening lookup is
    // held and later ones need a new queue.
    fake.pathGates = {first};
    SSHPage page;
    spinBriefly();
    EXPECT_FALSE(page.hasConfigPath());
    first->open();
    ASSERT_TRUE(spinUntil([&] { return page.hasConfigPath(); }));
    EXPECT_EQ(page.configPath(), "/a/ssh_config.json");

    // The test press sets _isLoading: a new lookup, held open; the old path stays meanwhile.
    auto second = std::make_shared<Gate>();
    fake.pathGates = {second};
    fillValid(page);
    fake.remoteGate = std::make_shared<Gate>();
    page._testConnection();
    spinBriefly();
    // One lookup came from opening the page and one from the loading flag going up.
    EXPECT_EQ(fake.pathLookups, 2);
    EXPECT_EQ(page.configPath(), "/a/ssh_config.json");
    second->open();
    ASSERT_TRUE(spinUntil([&] { return page.configPath() == "/b/ssh_config.json"; }));

    // The end of the test changes both flags; the last answers fail: no panel.
    fake.remoteGate->open();
    ASSERT_TRUE(spinUntil([&] { return !page.isLoading(); }));
    spinBriefly();
    // The connected flag and the loading flag each start a lookup, which makes 4. Their indexes
    // are 2 and 3, and both read entry 2, the failed one: min(3, 3 - 1) = 2. A failed lookup
    // removes the path shown before.
    EXPECT_EQ(fake.pathLookups, 4);
    EXPECT_FALSE(page.hasConfigPath());
}

TEST_F(SSHPageTest, AnOlderPathAnswerNeverReplacesANewerOne) {
    fake.pathAnswers = {QString("/first"), QString("/second")};
    auto slow = std::make_shared<Gate>();
    auto fast = std::make_shared<Gate>();
    // Gates are handed out in the order of the calls: the opening lookup waits on `slow` and will
    // answer "/first", the one started by the press waits on `fast` and will answer "/second".
    fake.pathGates = {slow, fast};
    SSHPage page;
    fillValid(page);
    fake.remoteGate = std::make_shared<Gate>();
    page._testConnection();
    spinBriefly();
    ASSERT_EQ(fake.pathLookups, 2);
    fast->open();
    ASSERT_TRUE(spinUntil([&] { return page.hasConfigPath(); }));
    // The older lookup now ends last. Its answer must be dropped, or the screen would go back to
    // "/first".
    slow->open();
    spinBriefly();
    EXPECT_EQ(page.configPath(), "/second");
    // The held test is allowed to finish before the page and the fake are destroyed.
    fake.remoteGate->open();
    spinUntil([&] { return !page.isLoading(); });
}

// ---- the server list ---------------------------------------------------------------------

class SSHPageListTest : public SSHPageTest {
protected:
    // The list has to be switched on before install(), which decides at that moment whether the
    // list hooks exist. The hooks read `list` at each call, so tests may change its content later.
    void SetUp() override {
        fake.withList = true;
        fake.list = {{"a.example", "22", "root", "pa"},
                     {"b.example", "2222", "ops", "pb"},
                     {"10.0.0.3", "22", "admin", "pc"}};
        // The one-server load answers with the first entry, so both ways of loading agree on the
        // server the page opens with.
        fake.saved = fake.list.front();
        fake.install();
    }
};

TEST_F(SSHPageListTest, OpensOnTheFirstServerAndPicksAnotherWithItsPassword) {
    auto page = openPage();
    EXPECT_EQ(page->serverLabels(),
              (QStringList{"root@a.example:22", "ops@b.example:2222", "admin@10.0.0.3:22"}));
    EXPECT_EQ(page->selectedServer(), 0);
    page->_selectServer(2);
    EXPECT_EQ(page->selectedServer(), 2);
    EXPECT_EQ(page->hostText(), "10.0.0.3");
    EXPECT_EQ(page->usernameText(), "admin");
    EXPECT_EQ(page->passwordText(), "pc");
    page->_selectServer(7); // out of range: nothing changes
    EXPECT_EQ(page->selectedServer(), 2);
}

TEST_F(SSHPageListTest, SaveReplacesTheServerBeingEditedAndAddAppends) {
    auto page = openPage();
    page->_selectServer(1);
    page->setPortText("2200");
    runTask(page->saveConfig());
    ASSERT_EQ(fake.listSaves.size(), 1u);
    ASSERT_TRUE(fake.listSaves[0].second.has_value());
    // The record to replace is the stored one, with port 2222, and not the edited form. The store
    // looks the row up by it and would append a second entry if nothing matched.
    EXPECT_EQ(*fake.listSaves[0].second, SSHConfig("b.example", "2222", "ops", "pb"));
    EXPECT_TRUE(fake.saves.empty()) << "the one-server save is not used with a list";
    EXPECT_EQ(page->serverLabels()[1], "ops@b.example:2200");
    EXPECT_EQ(page->selectedServer(), 1);

    page->_addServer();
    // -1 means that the form belongs to no row of the list, so the next save has nothing to
    // replace.
    EXPECT_EQ(page->selectedServer(), -1);
    EXPECT_EQ(page->hostText(), "");
    EXPECT_EQ(page->portText(), "22");
    EXPECT_EQ(page->usernameText(), "");
    EXPECT_EQ(page->passwordText(), "");
    fillValid(*page);
    runTask(page->saveConfig());
    // Without a server to replace the store appends: 3 entries become 4, and the new one is
    // selected at index 3.
    EXPECT_EQ(fake.listSaves.back().second, std::nullopt);
    EXPECT_EQ(page->serverLabels().size(), 4);
    EXPECT_EQ(page->selectedServer(), 3);
    ASSERT_FALSE(notices.entries.empty());
    EXPECT_EQ(notices.entries.back().text, "配置已保存到本地文件");
}

// Saving one server of the list lifts that server's hold on logins nobody asked for (its
// settings saved on purpose), not the other servers': their refused passwords stay untried.
TEST_F(SSHPageListTest, SavingOneServerLiftsOnlyItsOwnLoginHold) {
    const auto refusal = std::make_exception_ptr(
        ssh::AuthenticationFailedError("All authentication methods failed"));
    // The holds are kept for the whole process, so they are cleared here and again at the end, or
    // they would leak between tests.
    loginGuard::lift();
    for (const SSHConfig& server : fake.list)
        loginGuard::noteOutcome(server, refusal);
    auto page = openPage();
    page->_selectServer(1);
    runTask(page->saveConfig());
    EXPECT_TRUE(loginGuard::mayLogInUnasked(fake.list[1]));
    EXPECT_FALSE(loginGuard::mayLogInUnasked(fake.list[0]));
    EXPECT_FALSE(loginGuard::mayLogInUnasked(fake.list[2]));
    loginGuard::lift();
}

TEST_F(SSHPageListTest, DeleteAsksNamingTheServerAndOnlyConfirmedDeletes) {
    auto page = openPage();
    page->_selectServer(1);
    page->_askDeleteServer();
    EXPECT_EQ(page->deleteQuestion(), "删除服务器 ops@b.example:2222？它保存的密码也会删除。");
    runTask(page->answerDelete(false));
    // Either answer ends the question, so the delete below has to ask again before it can be
    // confirmed.
    EXPECT_EQ(page->deleteQuestion(), "");
    EXPECT_TRUE(fake.deletes.empty());

    page->_askDeleteServer();
    runTask(page->answerDelete(true));
    ASSERT_EQ(fake.deletes.size(), 1u);
    EXPECT_EQ(fake.deletes[0], SSHConfig("b.example", "2222", "ops", "pb"));
    EXPECT_EQ(page->serverLabels(), (QStringList{"root@a.example:22", "admin@10.0.0.3:22"}));
    // The deleted row was the selected one. The page falls back to the first remaining server and
    // loads its texts, so the form does not keep showing a server that is gone.
    EXPECT_EQ(page->selectedServer(), 0);
    EXPECT_EQ(page->hostText(), "a.example");
    ASSERT_FALSE(notices.entries.empty());
    EXPECT_EQ(notices.entries.back().text, "已删除服务器: ops@b.example:2222");

    // A new server's form has nothing to delete.
    page->_addServer();
    page->_askDeleteServer();
    // With selection -1 the request is ignored and no question opens.
    EXPECT_EQ(page->deleteQuestion(), "");
}

TEST_F(SSHPageListTest, AFailedDeleteKeepsTheServerAndSaysWhy) {
    fake.deleteFailure = QStringLiteral("locked");
    auto page = openPage();
    page->_askDeleteServer();
    runTask(page->answerDelete(true));
    // The fake throws before it removes anything, so its list still has three entries and the
    // screen must show the same.
    EXPECT_EQ(page->serverLabels().size(), 3);
    ASSERT_FALSE(notices.entries.empty());
    EXPECT_EQ(notices.entries.back().text, "删除服务器失败: FakeFailure(locked)");
    EXPECT_EQ(notices.entries.back().kind, Notices::Kind::Failure);
}

TEST_F(SSHPageListTest, DeletingTheLastServerLeavesAnEmptyNewForm) {
    // Only a.example stays, which is also the server in `fake.saved`.
    fake.list.resize(1);
    fake.install();
    auto page = openPage();
    page->_askDeleteServer();
    runTask(page->answerDelete(true));
    EXPECT_TRUE(page->serverLabels().isEmpty());
    EXPECT_EQ(page->selectedServer(), -1);
    // `fake.saved` still holds a.example, so the empty host shows that the page follows the list
    // and does not bring the deleted server back.
    EXPECT_EQ(page->hostText(), "");
}

} // namespace
