// The 操作记录 screen in the real window, offscreen, over a record file written for each test:
// the entries newest first with every field each one has, text from servers shown as plain
// text, lines that do not read skipped without losing the others, the empty-state text without
// a file. And the record the app itself writes during syncs never holds the password.
#include <gtest/gtest.h>

#include <cstdlib>

#include <QFile>
#include <QTemporaryDir>

#include "gui_test_support.h"
#include "home_test_support.h"
#include "router.h"
#include "sync_history.h"

using namespace sshclock;
using namespace sshclock::testing;

namespace {

using sync_history::Entry;

struct Shown {
    QString title;
    QString detail;
    bool plain = true; // both labels draw plain text
};

class HistoryView : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(app.loaded);
        // The times are shown in this computer's zone.
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    void TearDown() override {
        Router::instance()->navigate("/");
        screenServices().historyPath.clear();
    }
    void write(const QByteArray& bytes) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Append));
        f.write(bytes);
    }
    // Opens the screen (it reads the file as it opens) and reads what each entry shows.
    std::vector<Shown> open() {
        screenServices().historyPath = path;
        EXPECT_TRUE(Router::instance()->navigate("/history"));
        EXPECT_TRUE(spinUntil([&] { return app.find("historyList") != nullptr; }, 3000));
        QQuickItem* list = app.find("historyList");
        std::vector<Shown> out;
        if (!list)
            return out;
        const int count = list->property("count").toInt();
        for (int i = 0; i < count; ++i) {
            QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, i),
                                      Q_ARG(int, 0 /* ListView.Beginning */));
            QQuickItem* delegate = nullptr;
            QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, delegate),
                                      Q_ARG(int, i));
            EXPECT_NE(delegate, nullptr) << i;
            if (!delegate)
                continue;
            QQuickItem* title = AppWindow::findItem(delegate, "historyTitle");
            QQuickItem* detail = AppWindow::findItem(delegate, "historyDetail");
            EXPECT_TRUE(title && detail) << i;
            if (!title || !detail)
                continue;
            Shown s;
            s.title = title->property("text").toString();
            s.detail = detail->property("text").toString();
            s.plain = title->property("textFormat").toInt() == Qt::PlainText &&
                      detail->property("textFormat").toInt() == Qt::PlainText;
            out.push_back(s);
        }
        return out;
    }
    QQuickItem* emptyText() { return app.find("historyEmpty"); }

    QTemporaryDir dir;
    QString path = dir.filePath("data/sync_history.jsonl");
    AppWindow app;
};

TEST_F(HistoryView, NewestFirstWithEveryFieldOfEachEntry) {
    sync_history::append(Entry{"2026-12-21T02:30:00.000Z", "root@192.0.2.10:22", "set-time",
                               -93000.25, "2024-03-05 08:30:00.000", std::nullopt, "", true},
                         path);
    sync_history::append(Entry{"2026-12-21T02:31:00.500Z", "ops@192.0.2.11:2222", "set-now",
                               300123.0, "", 0.4, "", false},
                         path);
    sync_history::append(
        Entry{"2026-12-21T02:32:10.000Z", "admin@192.0.2.12:22", "undo", std::nullopt, "",
              std::nullopt, "AuthenticationFailedError(All authentication methods failed)", false},
        path);
    const std::vector<Shown> shown = open();
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0].title, "2026-12-21 02:32:10 · admin@192.0.2.12:22 · 撤销");
    EXPECT_EQ(shown[0].detail,
              "失败: AuthenticationFailedError(All authentication methods failed)");
    EXPECT_EQ(shown[1].title, "2026-12-21 02:31:00 · ops@192.0.2.11:2222 · 同步为本机当前时间");
    EXPECT_EQ(shown[1].detail, "之前偏差 300123.0 毫秒 · 读回偏差 0.4 毫秒");
    EXPECT_EQ(shown[2].title, "2026-12-21 02:30:00 · root@192.0.2.10:22 · 同步时间到服务器");
    EXPECT_EQ(shown[2].detail,
              "之前偏差 -93000.3 毫秒 · 设置为 2024-03-05 08:30:00.000 · 已设置 · 已写入硬件时钟");
    EXPECT_FALSE(emptyText()->isVisible());
}

// A server's own words (its error output, a user name from the settings file) may look like
// markup; the screen shows them as they are. A garbage line and a last line torn by a crash
// are skipped, and the entries around them stay.
TEST_F(HistoryView, OddTextIsPlainAndUnreadableLinesAreSkipped) {
    const QString oddServer = "<b>root</b>@192.0.2.10:22";
    const QString oddError = "RemoteCommandError(date exited with status 1: <a href=\"x\">点"
                             "</a> &amp; <img src=x>)";
    sync_history::append(Entry{"2026-12-21T02:30:00.000Z", oddServer, "set-now", std::nullopt, "",
                               std::nullopt, oddError, false},
                         path);
    write("this is not json\n[1,2]\n{\"when\":1,\"server\":\"x\",\"action\":\"set-now\"}\n");
    sync_history::append(
        Entry{"2026-12-21T02:31:00.000Z", "root@192.0.2.10:22", "set-now", 2.0, "", 0.5, "", false},
        path);
    write(R"({"when":"2026-12-21T02:32:00.000Z","server":"root@192.0.2.10:22","act)");
    const std::vector<Shown> shown = open();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].title, "2026-12-21 02:31:00 · root@192.0.2.10:22 · 同步为本机当前时间");
    EXPECT_EQ(shown[1].title, "2026-12-21 02:30:00 · " + oddServer + " · 同步为本机当前时间");
    EXPECT_EQ(shown[1].detail, "失败: " + oddError);
    for (const Shown& s : shown)
        EXPECT_TRUE(s.plain) << s.title.toStdString();
}

TEST_F(HistoryView, NoFileShowsTheEmptyState) {
    const std::vector<Shown> shown = open();
    EXPECT_TRUE(shown.empty());
    ASSERT_NE(emptyText(), nullptr);
    EXPECT_TRUE(emptyText()->isVisible());
    EXPECT_EQ(emptyText()->property("text").toString(), "尚无操作记录");
}

// Syncs with a known password through the app's own record writer (into a data folder of the
// test's): a set, a failure whose server echoed what it was sent on standard input (where
// sudo's password goes), and the failure of a set to now. The file never holds the password.
TEST(HistoryRecord, TheAppsRecordNeverHoldsThePassword) {
    QTemporaryDir data;
    ASSERT_TRUE(data.isValid());
    qputenv("XDG_DATA_HOME", data.path().toUtf8());
    const QString file = sync_history::defaultPath();
    ASSERT_TRUE(file.startsWith(data.path())) << file.toStdString();

    const QString password = "s3cret-Pässword";
    SSHConfig server("192.0.2.10", "22", "root", password);
    int echoes = 0;
    ScreenServices h;
    h.loadConfig = [&]() -> QCoro::Task<std::optional<SSHConfig>> {
        co_return std::optional<SSHConfig>(server);
    };
    h.runRemote = [](QString, qint64, QString, PasswordSource,
                     QString) -> QCoro::Task<RemoteCommandResult> {
        co_return RemoteCommandResult{"", 0, std::nullopt};
    };
    // A "sudo" that prints its standard input and fails.
    h.runPrivileged =
        [&](QString, qint64, QString, PasswordSource, QString,
            std::optional<ssh::SecretBytes> input) -> QCoro::Task<RemoteCommandResult> {
        ++echoes;
        const QByteArray echoed = input ? QByteArray(reinterpret_cast<const char*>(input->data()),
                                                     qsizetype(input->size()))
                                        : QByteArray();
        co_return RemoteCommandResult{echoed, 1, std::nullopt};
    };
    h.readClock = [](SSHConfig) -> QCoro::Task<ClockReading> {
        ClockReading r;
        r.offsetNs = 2'000'000'000;
        r.readAtNs = localNowNs();
        co_return r;
    };
    h.setClockToNow = [password](SSHConfig, ClockReading) -> QCoro::Task<ClockSetResult> {
        throw ClockSetError("date exited with status 1: " + password.toStdString());
        co_return ClockSetResult{};
    };
    h.recordSet = ScreenServices::app().recordSet;
    ScopedServices hooks(h);
    NoticeRecorder notices;

    DateTimes panel;
    ConfirmationAnswerer answerer(panel);
    ASSERT_TRUE(spinUntil([&] { return panel.serverState() == "ready"; }, 3000));
    runTask(panel.syncTimeToServer()); // root: set
    server.username = "ops";           // through sudo: the echo
    runTask(panel.syncTimeToServer());
    runTask(panel.syncToLocalNow());
    EXPECT_EQ(echoes, 1);
    ASSERT_GE(notices.notices.size(), 3u);
    // The picked-time failure quotes what the server wrote, without the password.
    EXPECT_EQ(notices.notices[1].text, "同步失败: RemoteCommandError(date exited with status 1: "
                                       "******)");

    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << file.toStdString();
    const QByteArray bytes = f.readAll();
    EXPECT_EQ(bytes.count('\n'), 3) << bytes.toStdString();
    EXPECT_FALSE(bytes.contains(password.toUtf8())) << bytes.toStdString();
    // Nor in any escaped form: every line's fields, read back.
    for (const Entry& e : sync_history::readNewestFirst(file))
        for (const QString& field : {e.server, e.asked, e.error})
            EXPECT_FALSE(field.contains(password)) << field.toStdString();
    EXPECT_EQ(sync_history::readNewestFirst(file).size(), 3u);
    qunsetenv("XDG_DATA_HOME");
}

} // namespace
