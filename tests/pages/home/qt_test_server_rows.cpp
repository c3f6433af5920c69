// The home screen with several saved servers, driven directly against stand-ins: one row per
// server, both syncs on the checked rows at once with each row's result and one summing
// notice, the question before a jump of more than 10 minutes, a refused login not tried again
// by a press, and the rows' calls through the fleet engine's turns.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include <QCoroTimer>
#include <QFile>
#include <QTemporaryDir>

#include "home_test_support.h"
#include "login_guard.h"
#include "run_task.h"
#include "server_fleet.h"
#include "ssh_errors.h"
#include "sync_plan.h"

using namespace sshclock;
using namespace sshclock::testing;

namespace {

constexpr std::int64_t kS = clock::kNsPerSecond;

const SSHConfig kA{"a.example", "22", "root", "pa"};
const SSHConfig kB{"b.example", "2222", "root", "pb"};
const SSHConfig kC{"c.example", "22", "root", "pc"};

// Stand-ins per host: the offset each read answers, which hosts refuse, every set in order.
struct FleetFake {
    std::vector<SSHConfig> servers{kA, kB, kC};
    std::map<QString, std::int64_t> offsets{
        {"a.example", 2 * kS}, {"b.example", -3 * kS}, {"c.example", 4 * kS}};
    std::set<QString> failing;     // refuse the login: reads and sets
    std::set<QString> unreachable; // nothing answers: reads and sets
    std::set<QString> refusing;    // the set alone fails (after its reading)
    std::vector<QString> sets;
    std::vector<QString> pickedCommands;
    std::vector<std::pair<QString, std::int64_t>> moves;
    std::vector<sync_history::Entry> history;
    int reads = 0;
    int inFlight = 0;
    int mostInFlight = 0;

    ScreenServices hooks() {
        ScreenServices h;
        h.loadConfig = [this]() -> QCoro::Task<std::optional<SSHConfig>> {
            co_return std::optional<SSHConfig>(servers.front());
        };
        h.loadServers = [this]() -> QCoro::Task<std::vector<SSHConfig>> {
            co_return std::vector<SSHConfig>(servers);
        };
        h.readClock = [this](SSHConfig c) { return read(c); };
        h.setClockToNow = [this](SSHConfig c, ClockReading before) { return set(c, before); };
        h.runRemote = [this](QString host, qint64, QString, PasswordSource, QString command) {
            return picked(host, command);
        };
        h.setClockBy = [this](SSHConfig c, ClockReading before, std::int64_t delta) {
            return moveBy(c, before, delta);
        };
        h.recordSet = [this](const sync_history::Entry& e) { history.push_back(e); };
        return h;
    }
    QCoro::Task<ClockReading> read(SSHConfig c) {
        ++reads;
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        if (failing.count(c.host))
            throw ssh::AuthenticationFailedError("All authentication methods failed");
        if (unreachable.count(c.host))
            throw ssh::SocketException("Connection refused", Cause::ConnectionRefused);
        ClockReading r;
        r.offsetNs = offsets.at(c.host);
        r.roundTripNs = 1'000'000;
        r.readAtNs = localNowNs();
        co_return r;
    }
    QCoro::Task<ClockSetResult> set(SSHConfig c, ClockReading before) {
        ++inFlight;
        mostInFlight = std::max(mostInFlight, inFlight);
        co_await QCoro::sleepFor(std::chrono::milliseconds(30));
        --inFlight;
        sets.push_back(c.host);
        if (failing.count(c.host))
            throw ssh::AuthenticationFailedError("All authentication methods failed");
        if (refusing.count(c.host))
            throw ClockSetError("date exited with status 1: date: cannot set date");
        offsets[c.host] = 1'500'000; // where the read-back finds it
        ClockSetResult out;
        out.before = before;
        out.residualNs = 1'500'000;
        co_return out;
    }
    QCoro::Task<ClockSetResult> moveBy(SSHConfig c, ClockReading before, std::int64_t delta) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        moves.push_back({c.host, delta});
        if (refusing.count(c.host))
            throw ClockSetError("date exited with status 1: date: cannot set date");
        offsets[c.host] = before.offsetNs + delta;
        ClockSetResult out;
        out.before = before;
        out.residualNs = offsets[c.host];
        co_return out;
    }
    QCoro::Task<RemoteCommandResult> picked(QString host, QString command) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        pickedCommands.push_back(host + " " + command);
        RemoteCommandResult result;
        result.exitStatus = failing.count(host) ? 1 : 0;
        result.output = failing.count(host) ? "date: invalid date\n" : "";
        co_return result;
    }
};

class ServerRowsTest : public ::testing::Test {
protected:
    // Holds are the app's: none from an earlier test in this process.
    void SetUp() override { loginGuard::lift(); }
    void TearDown() override { loginGuard::lift(); }

    // A panel whose rows have loaded and read once.
    std::unique_ptr<DateTimes> openPanel() {
        auto panel = std::make_unique<DateTimes>();
        EXPECT_TRUE(spinUntil([&] {
            return panel->multiServer() && fake.reads >= int(fake.servers.size()) &&
                   !panel->isReadingServer();
        }));
        return panel;
    }
    QString status(DateTimes& panel, int row) {
        return panel.servers()
            ->data(panel.servers()->index(row), ServerListModel::StatusRole)
            .toString();
    }

    FleetFake fake;
    ScopedServices services{fake.hooks()};
    NoticeRecorder notices;
    LogRecorder log;
};

TEST_F(ServerRowsTest, RowsNameTheirServersAndShowTheirClocks) {
    auto panel = openPanel();
    ServerListModel* rows = panel->servers();
    ASSERT_EQ(rows->rowCount(), 3);
    EXPECT_EQ(rows->data(rows->index(1), ServerListModel::LabelRole).toString(),
              "root@b.example:2222");
    EXPECT_TRUE(rows->data(rows->index(1), ServerListModel::CheckedRole).toBool());
    EXPECT_TRUE(rows->data(rows->index(1), ServerListModel::OffsetRole)
                    .toString()
                    .startsWith("服务器比本机慢 3.000 秒"));
    EXPECT_FALSE(rows->data(rows->index(1), ServerListModel::TimeRole).toString().isEmpty());
}

TEST_F(ServerRowsTest, SyncToNowSetsEveryCheckedRowAndSumsUpWithoutCallingFailuresSuccess) {
    fake.refusing = {"b.example"};
    auto panel = openPanel();
    panel->servers()->setChecked(2, false);
    runTask(panel->syncToLocalNow());

    std::sort(fake.sets.begin(), fake.sets.end());
    EXPECT_EQ(fake.sets, (std::vector<QString>{"a.example", "b.example"}))
        << "an unchecked row was set, or a checked one was not";
    EXPECT_EQ(status(*panel, 0), "偏差 1.5 毫秒");
    EXPECT_EQ(status(*panel, 1),
              "失败: ClockSetError(date exited with status 1: date: cannot set date)");
    EXPECT_TRUE(
        panel->servers()->data(panel->servers()->index(1), ServerListModel::FailedRole).toBool());
    EXPECT_EQ(status(*panel, 2), "");

    ASSERT_EQ(notices.notices.size(), 1u);
    EXPECT_EQ(notices.notices[0].text, "2 台服务器中 1 台已同步");
    EXPECT_EQ(notices.notices[0].kind, Notices::Kind::Default);
    EXPECT_EQ(notices.notices[0].detail,
              "root@b.example:2222: 失败: ClockSetError(date exited with status 1: date: cannot "
              "set date)");
    EXPECT_FALSE(panel->isSettingNow());
    // Each server the sync changed is named in the log, as with one server.
    EXPECT_TRUE(log.lines.contains("同步为本机当前时间"));
    EXPECT_TRUE(log.lines.contains("host: a.example"));
    EXPECT_TRUE(log.lines.contains("2 台服务器中 1 台已同步"));
}

TEST_F(ServerRowsTest, AllSetIsGreenAndNoneSetIsRed) {
    auto panel = openPanel();
    runTask(panel->syncToLocalNow());
    ASSERT_EQ(notices.notices.size(), 1u);
    EXPECT_EQ(notices.notices[0].text, "3 台服务器中 3 台已同步");
    EXPECT_EQ(notices.notices[0].kind, Notices::Kind::Success);

    fake.failing = {"a.example", "b.example", "c.example"};
    runTask(panel->syncTimeToServer());
    ASSERT_EQ(notices.notices.size(), 2u);
    EXPECT_EQ(notices.notices[1].text, "3 台服务器中 0 台已同步");
    EXPECT_EQ(notices.notices[1].kind, Notices::Kind::Failure);
    EXPECT_TRUE(status(*panel, 0).startsWith("失败: RemoteCommandError(date exited with status 1"))
        << status(*panel, 0).toStdString();
}

TEST_F(ServerRowsTest, PickedTimeGoesToEveryCheckedServerAndEachRowSaysWhatWasSet) {
    auto panel = openPanel();
    const QString text = panel->selectedText();
    runTask(panel->syncTimeToServer());
    ASSERT_EQ(fake.pickedCommands.size(), 3u);
    for (const QString& c : fake.pickedCommands)
        EXPECT_TRUE(c.endsWith(" date -s \"" + text + "\"")) << c.toStdString();
    EXPECT_EQ(status(*panel, 1), "已设置为 " + text);
}

TEST_F(ServerRowsTest, NoCheckedRowChangesNothing) {
    auto panel = openPanel();
    for (int i = 0; i < 3; ++i)
        panel->servers()->setChecked(i, false);
    runTask(panel->syncToLocalNow());
    EXPECT_TRUE(fake.sets.empty());
    ASSERT_EQ(notices.notices.size(), 1u);
    EXPECT_EQ(notices.notices[0].text, "请先勾选要同步的服务器");
}

// A set that would move a clock by more than 10 minutes (by the offset last read) waits for
// the operator; 取消 changes nothing.
TEST_F(ServerRowsTest, AJumpOfMoreThanTenMinutesAsksNamingTheServerAndTheChange) {
    // 2 years, 11 months and 3 days in the units of humanDurationText, and an hour.
    fake.offsets["c.example"] = (92300310LL + 3600) * kS;
    auto panel = openPanel();
    QString asked;
    QObject::connect(panel.get(), &DateTimes::confirmQuestionChanged, panel.get(), [&] {
        if (!panel->confirmQuestion().isEmpty())
            asked = panel->confirmQuestion();
    });
    auto pending = panel->syncToLocalNow();
    ASSERT_TRUE(spinUntil([&] { return !asked.isEmpty(); }));
    EXPECT_EQ(asked, "以下服务器的时钟将改变 10 分钟以上：\n"
                     "root@c.example:22：时钟将拨慢 2 年 11 个月 3 天\n"
                     "仍要同步吗？");
    spin(50);
    EXPECT_TRUE(fake.sets.empty()) << "a set ran before the answer";
    panel->answerConfirmation(false);
    runTask(std::move(pending));
    EXPECT_TRUE(fake.sets.empty());
    ASSERT_EQ(notices.notices.size(), 1u);
    EXPECT_EQ(notices.notices[0].text, "已取消同步，没有服务器被改变");
    EXPECT_FALSE(panel->isSettingNow());

    asked.clear();
    auto again = panel->syncToLocalNow();
    ASSERT_TRUE(spinUntil([&] { return !asked.isEmpty(); }));
    panel->answerConfirmation(true);
    runTask(std::move(again));
    EXPECT_EQ(fake.sets.size(), 3u);
}

TEST_F(ServerRowsTest, NoReadingAtHandAsksNothing) {
    fake.unreachable = {"c.example"}; // its read fails: no offset to judge by
    fake.offsets["c.example"] = 3 * 365 * 86400 * kS;
    auto panel = openPanel();
    fake.unreachable.clear();
    runTask(panel->syncToLocalNow());
    EXPECT_EQ(panel->confirmQuestion(), "");
    EXPECT_EQ(fake.sets.size(), 3u);
}

// A refused login costs one refusal: neither a press of a sync nor the read after it logs in
// to that server again with the same settings. Its row fails at once with the refusal and the
// sentence naming the password; the read button, or changed settings, try again.
TEST_F(ServerRowsTest, ARefusedServerIsNotLoggedInToAgainUntilAskedOrChanged) {
    fake.failing = {"b.example"};
    auto panel = openPanel();
    const int readsBefore = fake.reads;
    for (bool picked : {false, true}) {
        SCOPED_TRACE(picked ? "同步时间到服务器" : "同步为本机当前时间");
        fake.sets.clear();
        fake.pickedCommands.clear();
        fake.history.clear();
        notices.notices.clear();
        runTask(picked ? panel->syncTimeToServer() : panel->syncToLocalNow());
        spin(50);
        EXPECT_EQ(status(*panel, 1),
                  "失败: AuthenticationFailedError(All authentication methods failed)");
        const QString why = panel->servers()
                                ->data(panel->servers()->index(1), ServerListModel::ExplanationRole)
                                .toString();
        EXPECT_TRUE(why.startsWith("服务器拒绝登录：用户名或密码不对。")) << why.toStdString();
        EXPECT_TRUE(why.contains("本次未再登录")) << why.toStdString();
        EXPECT_TRUE(panel->servers()
                        ->data(panel->servers()->index(1), ServerListModel::FailedRole)
                        .toBool());
        ASSERT_EQ(notices.notices.size(), 1u);
        EXPECT_EQ(notices.notices[0].text, "3 台服务器中 2 台已同步");
        EXPECT_TRUE(notices.notices[0].detail.startsWith("root@b.example:2222: 失败: "));
        // Nothing went to b, and nothing was tried there to record.
        EXPECT_EQ(std::count(fake.sets.begin(), fake.sets.end(), "b.example"), 0);
        for (const QString& c : fake.pickedCommands)
            EXPECT_FALSE(c.startsWith("b.example")) << c.toStdString();
        EXPECT_EQ(fake.history.size(), 2u);
    }
    // The set to now read a and c before setting them, each read after a sync a and c only.
    EXPECT_EQ(fake.reads - readsBefore, 2 + 2 + 2);

    // A press of the read button asks every server again, b included; still refused, still held.
    runTask(panel->readServerClock(DateTimes::ReadCause::Pressed));
    EXPECT_EQ(fake.reads - readsBefore, 6 + 3);
    runTask(panel->syncToLocalNow());
    EXPECT_EQ(fake.reads - readsBefore, 9 + 2 + 2);

    // A new screen on the same settings: its read on open (the card's of a, then the rows' of
    // a and c) leaves b alone too, and says why.
    panel.reset();
    const int readsOnOpen = fake.reads;
    panel = std::make_unique<DateTimes>();
    ASSERT_TRUE(
        spinUntil([&] { return fake.reads - readsOnOpen >= 3 && !panel->isReadingServer(); }));
    spin(50);
    EXPECT_EQ(fake.reads - readsOnOpen, 3);
    EXPECT_EQ(panel->servers()->data(panel->servers()->index(1), ServerListModel::TimeRole),
              "读取失败: 登录曾被拒绝，未自动重试");

    // New settings for b (its password saved again, changed): its row logs in once more.
    fake.failing.clear();
    fake.servers[1].password = "pb-new";
    panel.reset();
    panel = std::make_unique<DateTimes>();
    ASSERT_TRUE(spinUntil([&] {
        return panel->servers()->rowCount() == 3 && !panel->isReadingServer() &&
               panel->servers()->row(1).clock;
    }));
    fake.sets.clear();
    runTask(panel->syncToLocalNow());
    EXPECT_EQ(std::count(fake.sets.begin(), fake.sets.end(), "b.example"), 1);
}

// 撤销 moves each server the sync set back by the jump it applied, from a fresh reading; the
// server that failed is not touched; every set and the undo are in the record.
TEST_F(ServerRowsTest, UndoMovesEachSetServerBackByItsJumpAndTheRecordHasEveryStep) {
    fake.refusing = {"b.example"};
    auto panel = openPanel();
    runTask(panel->syncToLocalNow());
    ASSERT_TRUE(panel->canUndo());
    // a was 2 s ahead and c 4 s: the set took that away (the fake's residual is 1.5 ms).
    std::vector<std::int64_t> jumps = panel->undoJumps();
    std::sort(jumps.begin(), jumps.end());
    EXPECT_EQ(jumps, (std::vector<std::int64_t>{-4 * kS + 1'500'000, -2 * kS + 1'500'000}));

    fake.refusing.clear();
    notices.notices.clear();
    runTask(panel->undo());
    std::sort(fake.moves.begin(), fake.moves.end());
    EXPECT_EQ(fake.moves,
              (std::vector<std::pair<QString, std::int64_t>>{{"a.example", 2 * kS - 1'500'000},
                                                             {"c.example", 4 * kS - 1'500'000}}))
        << "the refused server moved, or a jump was not taken back";
    EXPECT_EQ(fake.offsets["a.example"], 2 * kS);
    EXPECT_EQ(fake.offsets["c.example"], 4 * kS);
    EXPECT_FALSE(panel->canUndo()) << "one undo per sync";
    ASSERT_FALSE(notices.notices.empty());
    EXPECT_EQ(notices.notices[0].text, "2 台服务器中 2 台已撤销");
    EXPECT_TRUE(status(*panel, 0).startsWith("已撤销，服务器比本机快 2"))
        << status(*panel, 0).toStdString() << notices.notices[0].detail.toStdString();

    // The record: three sets (one failed) and two undos, no password anywhere.
    ASSERT_EQ(fake.history.size(), 5u);
    int undos = 0, failed = 0;
    for (const auto& e : fake.history) {
        EXPECT_FALSE(e.when.isEmpty());
        undos += e.action == "undo";
        failed += !e.error.isEmpty();
        const QByteArray line = sync_history::encodeLine(e);
        for (const char* pw : {"pa", "pb", "pc"})
            EXPECT_FALSE(line.contains(QByteArray("\"") + pw + "\"")) << line.toStdString();
    }
    EXPECT_EQ(undos, 2);
    EXPECT_EQ(failed, 1);
}

TEST_F(ServerRowsTest, ANewSyncReplacesTheUndoOfTheLast) {
    auto panel = openPanel();
    runTask(panel->syncToLocalNow());
    ASSERT_TRUE(panel->canUndo());
    EXPECT_EQ(panel->undoJumps().size(), 3u);
    panel->servers()->setChecked(1, false);
    panel->servers()->setChecked(2, false);
    runTask(panel->syncToLocalNow());
    // The undo is the new sync's: the one server it set, by the jump of this set.
    ASSERT_EQ(panel->undoJumps().size(), 1u);
    EXPECT_EQ(panel->undoJumps()[0], 0) << "a is already at 0 after the first sync";
}

TEST(SyncHistory, LinesRoundTripAndAreReadNewestFirst) {
    QTemporaryDir dir;
    const QString path = dir.filePath("data/sync_history.jsonl");
    sync_history::Entry a{
        "2026-12-21T01:00:00.000Z", "root@a:22", "set-now", 300123.5, "", 0.4, "", true};
    sync_history::Entry b{"2026-12-21T01:01:00.000Z",
                          "ops@b:2222",
                          "set-time",
                          std::nullopt,
                          "2024-03-05 08:30:00.000",
                          std::nullopt,
                          "SudoError(sudo 拒绝了密码)",
                          false};
    sync_history::append(a, path);
    sync_history::append(b, path);
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write("not json\n{\"when\":1}\n");
    }
    EXPECT_EQ(sync_history::readNewestFirst(path), (std::vector<sync_history::Entry>{b, a}));
    EXPECT_EQ(QFile(path).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup),
              QFileDevice::Permissions());
    EXPECT_EQ(
        sync_history::encodeLine(b),
        R"j({"action":"set-time","asked":"2024-03-05 08:30:00.000","error":"SudoError(sudo 拒绝了密码)","hwclock":false,"offset_before_ms":null,"residual_ms":null,"server":"ops@b:2222","when":"2026-12-21T01:01:00.000Z"})j"
        "\n");
}

// The rows run through the fleet engine: every service call of a row starts with the run's
// hooks in scope (what the app's services put into each call's options), and no more than
// fleet::kReadingsInFlight calls hold a turn at once, however many rows run.
TEST_F(ServerRowsTest, EveryRowsCallsTakeTheFleetsTurns) {
    fake.servers.clear();
    fake.offsets.clear();
    for (int i = 0; i < 12; ++i) {
        const QString host = QStringLiteral("h%1.example").arg(i);
        fake.servers.push_back(SSHConfig(host, "22", "root", "p"));
        fake.offsets[host] = kS;
    }
    int holding = 0, mostHolding = 0, withoutTurn = 0;
    // A call as the probe makes it: the turn is taken for its readings, held while they run.
    auto timedCall = [&](SSHConfig c, ClockReading before) -> QCoro::Task<ClockSetResult> {
        const auto turn = hookedProbeOptions({}).readingTurn;
        std::shared_ptr<void> held;
        if (turn)
            held = co_await turn();
        else
            ++withoutTurn;
        ++holding;
        mostHolding = std::max(mostHolding, holding);
        co_await QCoro::sleepFor(std::chrono::milliseconds(20));
        --holding;
        ClockSetResult out;
        out.before = before;
        out.residualNs = 0;
        fake.sets.push_back(c.host);
        co_return out;
    };
    ScreenServices h = fake.hooks();
    h.setClockToNow = timedCall;
    h.setClockBy = [&](SSHConfig c, ClockReading before, std::int64_t) {
        return timedCall(c, before);
    };
    ScopedServices withTurns(h);
    auto panel = openPanel();
    runTask(panel->syncToLocalNow());
    EXPECT_EQ(fake.sets.size(), 12u);
    EXPECT_EQ(withoutTurn, 0) << "a row's set ran outside the fleet's turns";
    EXPECT_EQ(mostHolding, fleet::kReadingsInFlight);

    holding = mostHolding = 0;
    fake.sets.clear();
    ASSERT_TRUE(panel->canUndo());
    runTask(panel->undo());
    EXPECT_EQ(fake.sets.size(), 12u);
    EXPECT_EQ(withoutTurn, 0) << "an undo ran outside the fleet's turns";
    EXPECT_EQ(mostHolding, fleet::kReadingsInFlight);
}

// 取消 during a sync of many rows: the rows still waiting for a turn are not set and say so,
// none of them is called a failure or a success, and the notice counts only the confirmed.
TEST_F(ServerRowsTest, CancelStopsTheRowsStillWaitingForATurn) {
    fake.servers.clear();
    fake.offsets.clear();
    for (int i = 0; i < 8; ++i) {
        const QString host = QStringLiteral("h%1.example").arg(i);
        fake.servers.push_back(SSHConfig(host, "22", "root", "p"));
        fake.offsets[host] = kS;
    }
    int started = 0;
    ScreenServices h = fake.hooks();
    h.setClockToNow = [&](SSHConfig c, ClockReading before) -> QCoro::Task<ClockSetResult> {
        const auto turn = hookedProbeOptions({}).readingTurn;
        std::shared_ptr<void> held;
        if (turn)
            held = co_await turn();
        ++started;
        co_await QCoro::sleepFor(std::chrono::milliseconds(200));
        fake.sets.push_back(c.host);
        ClockSetResult out;
        out.before = before;
        co_return out;
    };
    ScopedServices withTurns(h);
    auto panel = openPanel();
    auto pending = panel->syncToLocalNow();
    ASSERT_TRUE(spinUntil([&] { return started == fleet::kReadingsInFlight; }));
    panel->_cancelSync();
    runTask(std::move(pending));
    EXPECT_EQ(int(fake.sets.size()), fleet::kReadingsInFlight)
        << "a row waiting for its turn was still set after 取消";
    int unchanged = 0;
    for (int i = 0; i < 8; ++i) {
        const auto& row = panel->servers()->row(i);
        if (row.status == "已取消，服务器时间未改动") {
            ++unchanged;
            EXPECT_FALSE(row.failed);
        }
    }
    EXPECT_EQ(unchanged, 8 - fleet::kReadingsInFlight);
    ASSERT_FALSE(notices.notices.empty());
    EXPECT_EQ(notices.notices[0].text,
              QString::fromStdString(sync_plan::summaryText(8, fleet::kReadingsInFlight)));
    EXPECT_FALSE(panel->isSettingNow());
}

TEST(SyncPlan, JumpsAndWhenToAsk) {
    // A server 5 s ahead set to its own clock + 11 min: the jump is 11 min less 5 s.
    const std::int64_t now = 1'700'000'000 * kS;
    const int zone = 8 * 3600;
    const std::int64_t civil = now + std::int64_t(zone) * kS + 11 * 60 * kS;
    EXPECT_EQ(sync_plan::pickedJumpNs(civil, zone, 5 * kS, now), 11 * 60 * kS - 5 * kS);
    EXPECT_EQ(sync_plan::nowJumpNs(-7 * kS), 7 * kS);
    EXPECT_FALSE(sync_plan::asksFirst(std::nullopt));
    EXPECT_FALSE(sync_plan::asksFirst(sync_plan::kAskAboveNs));
    EXPECT_TRUE(sync_plan::asksFirst(sync_plan::kAskAboveNs + 1));
    EXPECT_TRUE(sync_plan::asksFirst(-sync_plan::kAskAboveNs - 1));
    EXPECT_EQ(sync_plan::summaryText(3, 2), "3 台服务器中 2 台已同步");
}

} // namespace
