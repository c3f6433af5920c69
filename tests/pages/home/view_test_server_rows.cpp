// The home screen with three saved servers in the real window, offscreen: the rows replace the
// server card, each check box is named USER@HOST:PORT and unchecking one leaves it out of the
// sync; after one press each row shows its own result, a refused one in red with the sentence;
// both sync buttons, the rows' read button and 撤销 stay in view at 500 × 500 and 400 × 300;
// the read button tries the refused server again; and a jump of more than 10 minutes opens the
// question with 取消 focused.
#include <gtest/gtest.h>

#include <QAccessible>

#include "date_times.h"
#include "gui_test_support.h"
#include "home_test_support.h"
#include "login_guard.h"
#include "run_task.h"
#include "ssh_errors.h"

using namespace sshclock;
using namespace sshclock::testing;

namespace {

struct Three {
    std::vector<SSHConfig> servers{{"192.0.2.1", "22", "root", "p"},
                                   {"192.0.2.2", "2222", "ops", "p"},
                                   {"192.0.2.3", "22", "admin", "wrong"}};
    std::int64_t offsetNs = 3'000'000'000;
    std::vector<QString> sets;
    int refusedReads = 0;
    ScreenServices hooks() {
        ScreenServices h;
        h.loadConfig = [this]() -> QCoro::Task<std::optional<SSHConfig>> {
            co_return std::optional<SSHConfig>(servers.front());
        };
        h.loadServers = [this]() -> QCoro::Task<std::vector<SSHConfig>> {
            co_return std::vector<SSHConfig>(servers);
        };
        h.readClock = [this](SSHConfig c) -> QCoro::Task<ClockReading> {
            if (c.password == "wrong" && ++refusedReads)
                throw ssh::AuthenticationFailedError("All authentication methods failed");
            ClockReading r;
            r.offsetNs = offsetNs;
            r.roundTripNs = 1'000'000;
            r.readAtNs = localNowNs();
            co_return r;
        };
        h.setClockToNow = [this](SSHConfig c, ClockReading before) -> QCoro::Task<ClockSetResult> {
            sets.push_back(c.host);
            ClockSetResult out;
            out.before = before;
            out.residualNs = 300'000;
            co_return out;
        };
        return h;
    }
};

class ServerRowsView : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(app.loaded);
        state = app.window->findChild<DateTimes*>();
        ASSERT_NE(state, nullptr);
        ASSERT_TRUE(spinUntil([&] {
            return state->multiServer() && !state->isReadingServer() && app.find("serverCheck2");
        }));
    }
    QRectF sceneRect(QQuickItem* i) {
        return i->mapRectToScene(QRectF(0, 0, i->width(), i->height()));
    }
    QString accessibleName(QQuickItem* i) {
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(i);
        return a ? a->text(QAccessible::Name) : QString();
    }

    // No hold from an earlier test of this process; before the window, whose screen reads.
    struct NoHolds {
        NoHolds() { loginGuard::lift(); }
    } noHolds;
    Three fake;
    ScopedServices hooks{fake.hooks()};
    AppWindow app;
    DateTimes* state = nullptr;
};

TEST_F(ServerRowsView, RowsNameTheirServersAndEachShowsItsOwnResult) {
    EXPECT_FALSE(app.find("serverClockCard")->isVisible());
    EXPECT_TRUE(app.find("serverRows")->isVisible());
    EXPECT_EQ(accessibleName(app.find("serverCheck1")), "ops@192.0.2.2:2222");
    // Unchecked by a click: left out of the sync.
    app.click(app.find("serverCheck1"));
    ASSERT_TRUE(spinUntil([&] { return !state->servers()->row(1).checked; }));

    app.click(app.find("syncNowButton"));
    ASSERT_TRUE(spinUntil([&] { return !state->isSettingNow() && !state->isReadingServer(); }));
    EXPECT_EQ(fake.sets, std::vector<QString>{"192.0.2.1"});
    EXPECT_EQ(app.find("serverStatus0")->property("text").toString(), "偏差 0.3 毫秒");
    EXPECT_FALSE(app.find("serverStatus1")->isVisible());
    QQuickItem* refused = app.find("serverStatus2");
    EXPECT_TRUE(refused->property("text").toString().startsWith("失败: "));
    EXPECT_EQ(refused->property("color").value<QColor>(), QColor("#c62828"));
    EXPECT_TRUE(accessibleName(refused).contains("密码")) << accessibleName(refused).toStdString();
    EXPECT_TRUE(app.find("undoButton")->isVisible());
    // One refused login: the read on open's; the press and the read after it left it alone.
    EXPECT_EQ(fake.refusedReads, 1);
    QQuickItem* read = app.find("rowsReadButton");
    ASSERT_TRUE(read->isVisible());
    EXPECT_EQ(accessibleName(read), "读取服务器时间");
    app.click(read);
    ASSERT_TRUE(spinUntil([&] { return fake.refusedReads == 2 && !state->isReadingServer(); }));

    for (const QSize size : {QSize(500, 500), QSize(400, 300)}) {
        app.window->resize(size);
        spin(60);
        const QRectF window(0, 0, size.width(), size.height());
        for (const char* name :
             {"syncButton", "syncNowButton", "undoButton", "rowsReadButton", "serverRows"})
            EXPECT_TRUE(window.contains(sceneRect(app.find(name))))
                << name << " outside the window at " << size.width() << "x" << size.height();
    }
}

TEST_F(ServerRowsView, ABigJumpAsksFirstWithCancelFocused) {
    fake.offsetNs = 3LL * 3600 * 1'000'000'000;
    runTask(state->readServerClock(DateTimes::ReadCause::Pressed));
    app.click(app.find("syncNowButton"));
    QObject* dialog = app.window->findChild<QObject*>("syncConfirmDialog");
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(spinUntil([&] { return dialog->property("opened").toBool(); }));
    EXPECT_TRUE(
        dialog->property("question").toString().contains("root@192.0.2.1:22：时钟将拨慢 3 小时"))
        << dialog->property("question").toString().toStdString();
    QQuickItem* cancel = nullptr;
    for (QQuickItem* i : dialog->findChildren<QQuickItem*>("cancelButton"))
        if (i->isVisible())
            cancel = i;
    ASSERT_NE(cancel, nullptr);
    EXPECT_TRUE(cancel->hasActiveFocus());
    QTest::keyClick(app.window, Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return !dialog->property("opened").toBool(); }));
    spin(50);
    EXPECT_TRUE(fake.sets.empty()) << "Enter on the default button set a clock";
    EXPECT_FALSE(state->isSettingNow());
}

} // namespace
