// sshclock_screenshots OUTDIR SHOT...: opens the app's window (run under Xvfb for the real look)
// and writes OUTDIR/<shot>.png for each named shot. Add a shot to `shots` below.
#include <functional>
#include <map>

#include <QDir>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTest>

#include "app.h"
#include "date_times.h"
#include "router.h"
#include "ssh_errors.h"

using namespace sshclock;

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    app::configure(app);
    QQmlApplicationEngine engine;
    if (!app::load(engine) || argc < 3)
        return 2;
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    if (!QTest::qWaitForWindowExposed(window))
        return 3;
    const QDir out(QString::fromLocal8Bit(argv[1]));

    const auto home = [] { Router::instance()->navigate("/"); };
    // The home screen at a window size, with a server whose clock is 5 minutes ahead (a
    // canned reading: no network).
    const auto homeAt = [window](int w, int h) {
        return [window, w, h] {
            ScreenServices& hooks = screenServices();
            hooks.loadConfig = []() -> QCoro::Task<std::optional<SSHConfig>> {
                co_return SSHConfig("192.0.2.10", "22", "root", "x");
            };
            hooks.readClock = [](SSHConfig) -> QCoro::Task<ClockReading> {
                ClockReading r;
                r.offsetNs = 300'123'000'000;
                r.roundTripNs = 1'200'000;
                r.zone = QStringLiteral("+0800");
                r.zoneOffsetSeconds = 8 * 3600;
                r.readAtNs = localNowNs();
                co_return r;
            };
            window->resize(w, h);
            Router::instance()->navigate("/");
        };
    };
    // Three saved servers (canned readings, a canned set; the third refuses the password).
    const auto threeServers = [] {
        ScreenServices& hooks = screenServices();
        static const std::vector<SSHConfig> servers = {{"192.0.2.10", "22", "root", "x"},
                                                       {"192.0.2.11", "2222", "ops", "x"},
                                                       {"192.0.2.12", "22", "admin", "wrong"}};
        hooks.loadConfig = []() -> QCoro::Task<std::optional<SSHConfig>> {
            co_return std::optional<SSHConfig>(servers.front());
        };
        hooks.loadServers = []() -> QCoro::Task<std::vector<SSHConfig>> {
            co_return std::vector<SSHConfig>(servers);
        };
        hooks.configPath = []() -> QCoro::Task<QString> {
            co_return QStringLiteral("/home/ops/ssh_config.json");
        };
        hooks.readClock = [](SSHConfig c) -> QCoro::Task<ClockReading> {
            if (c.password == "wrong")
                throw ssh::AuthenticationFailedError("All authentication methods failed");
            ClockReading r;
            r.offsetNs = c.host.endsWith("10") ? 300'123'000'000 : -2'345'000'000;
            r.roundTripNs = 1'200'000;
            r.zone = QStringLiteral("+0800");
            r.zoneOffsetSeconds = 8 * 3600;
            r.readAtNs = localNowNs();
            co_return r;
        };
        hooks.setClockToNow = [](SSHConfig c, ClockReading before) -> QCoro::Task<ClockSetResult> {
            if (c.password == "wrong")
                throw ssh::AuthenticationFailedError("All authentication methods failed");
            ClockSetResult out;
            out.before = before;
            out.residualNs = c.host.endsWith("10") ? 400'000 : -700'000;
            co_return out;
        };
    };
    const auto panel = [window] { return window->findChild<DateTimes*>(); };
    const auto popup = [window](const char* name) { return window->findChild<QObject*>(name); };
    // Each shot puts the window in its state; `after` tidies up. The picker shots expect the
    // home screen (run them before "ssh", or after "home").
    const std::map<QString, std::pair<std::function<void()>, std::function<void()>>> shots = {
        {"home", {home, [] {}}},
        {"home-500x500", {homeAt(500, 500), [] {}}},
        {"home-400x300", {homeAt(400, 300), [window] { window->resize(500, 500); }}},
        {"date-picker",
         {[&] { panel()->_selectDateTime(); },
          [&] { QMetaObject::invokeMethod(popup("datePicker"), "reject"); }}},
        {"time-picker",
         {[&] {
              panel()->_selectDateTime();
              QTest::qWait(400);
              QMetaObject::invokeMethod(popup("datePicker"), "accept");
          },
          [&] { QMetaObject::invokeMethod(popup("timePicker"), "reject"); }}},
        {"ssh", {[] { Router::instance()->navigate("/ssh"); }, [] {}}},
        // The settings screen's list of saved servers (a taller window shows it whole).
        {"servers",
         {[=] {
              threeServers();
              window->resize(500, 820);
              Router::instance()->navigate("/ssh");
          },
          [window] { window->resize(500, 500); }}},
        // 操作记录 with three sets and an undo (written to a scratch record first).
        {"history",
         {[] {
              const QString path = QDir::current().filePath("sync_history.jsonl");
              screenServices().historyPath = path;
              using sync_history::Entry;
              for (const Entry& e :
                   {Entry{"2026-12-21T02:30:00.000Z", "root@192.0.2.10:22", "set-now", 300123.0, "",
                          0.4, "", false},
                    Entry{"2026-12-21T02:30:00.200Z", "admin@192.0.2.12:22", "set-now",
                          std::nullopt, "", std::nullopt,
                          "AuthenticationFailedError(All authentication methods failed)", false},
                    Entry{"2026-12-21T02:31:10.000Z", "root@192.0.2.10:22", "undo", 0.4, "",
                          300122.6, "", false}})
                  sync_history::append(e, path);
              Router::instance()->navigate("/history");
          },
          [] {
              screenServices().historyPath.clear();
              Router::instance()->navigate("/");
          }}},
        // The home screen after one press on three servers: two set, one refused.
        {"home-servers",
         {[=] {
              threeServers();
              window->resize(500, 720);
              Router::instance()->navigate("/");
              QTest::qWait(600);
              if (auto* p = panel())
                  p->_syncToLocalNow();
          },
          [window] {
              window->resize(500, 500);
              resetScreenServices();
          }}},
    };

    int status = 0;
    for (int i = 2; i < argc; ++i) {
        const QString name = QString::fromLocal8Bit(argv[i]);
        const auto it = shots.find(name);
        if (it == shots.end()) {
            qWarning("unknown shot: %s", argv[i]);
            status = 1;
            continue;
        }
        it->second.first();
        QTest::qWait(800); // transitions and the first tick
        if (!window->grabWindow().save(out.filePath(name + ".png")))
            status = 1;
        it->second.second();
        QTest::qWait(400);
    }
    return status;
}
