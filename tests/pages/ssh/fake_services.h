#pragma once

// Stand-ins for the settings store and the remote call of the settings screen. Each call can
// be held open on a Gate until the test releases it, so a test can look at the screen while
// a load, a save, a path lookup or a test is still under way.

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <QCoreApplication>
#include <QCoroSignal>
#include <QCoroTask>
#include <QEventLoop>
#include <QObject>
#include <QTimer>

#include "error.h"
#include "notices.h"
#include "ssh_page.h"

#include "event_loop.h"

namespace sshclock::testing {

SSHCLOCK_ERROR_KIND(FakeFailure);

// A one-shot latch a fake waits on.
class Gate : public QObject {
    Q_OBJECT
public:
    bool isOpen() const { return _open; }
    void open() {
        _open = true;
        emit opened();
    }
    QCoro::Task<void> wait() {
        if (!_open)
            co_await qCoro(this, &Gate::opened);
    }
signals:
    void opened();

private:
    bool _open = false;
};

inline void spinBriefly(int ms = 20) {
    spinFor(ms);
}

struct FakeServices {
    // Store.
    std::optional<SSHConfig> saved;
    std::shared_ptr<Gate> loadGate; // null: answers at once
    int loadsFinished = 0;
    // Set: the load finds `saved` but not its password, as with a locked credential store.
    std::optional<QString> passwordUnavailable;

    std::vector<SSHConfig> saves;
    std::optional<QString> saveFailure; // message of a FakeFailure
    std::shared_ptr<Gate> saveGate;
    int savesFinished = 0;

    // Path lookups: answered in order from `pathAnswers` (a missing answer repeats the last
    // one); a null optional is a failed lookup. `pathGates`, when not empty, holds each
    // lookup open on its own gate, taken in order.
    std::vector<std::optional<QString>> pathAnswers{QStringLiteral("/work/dir/ssh_config.json")};
    std::deque<std::shared_ptr<Gate>> pathGates;
    int pathLookups = 0;

    // The server list: without `withList` the screen has none (as with a store that keeps one
    // server); with it `list` is the store's list, saves and deletes change it as the real
    // store does.
    bool withList = false;
    std::vector<SSHConfig> list;
    std::vector<std::pair<SSHConfig, std::optional<SSHConfig>>> listSaves;
    std::vector<SSHConfig> deletes;
    std::optional<QString> deleteFailure;

    // Remote call.
    struct Call {
        QString host;
        qint64 port = 0;
        QString username;
        QString command;
        std::optional<QString> password; // what the source yielded, once asked
        bool asked = false;
        std::optional<LoginOptions> login = {}; // a key or agent login's options
    };
    std::vector<Call> calls;
    std::shared_ptr<Gate> remoteGate;
    // Asked after the gate opens, as the real call asks when the server is ready.
    bool askPassword = true;
    std::optional<QString> remoteFailure;
    int callsFinished = 0;

    void install() {
        auto& s = screenServices();
        s.loadConfig = [this]() -> QCoro::Task<std::optional<SSHConfig>> {
            auto gate = loadGate;
            if (gate)
                co_await gate->wait();
            ++loadsFinished;
            if (passwordUnavailable)
                throw PasswordUnavailableException(passwordUnavailable->toStdString(),
                                                   saved.value_or(SSHConfig()));
            co_return saved;
        };
        s.saveConfig = [this](SSHConfig config) -> QCoro::Task<void> {
            saves.push_back(config);
            auto gate = saveGate;
            if (gate)
                co_await gate->wait();
            ++savesFinished;
            if (saveFailure)
                throw FakeFailure(saveFailure->toStdString());
        };
        s.loadServers = {};
        s.saveServer = {};
        s.deleteServer = {};
        if (withList) {
            // A copy: QCoro 0.8 moves from an lvalue given to co_return.
            s.loadServers = [this]() -> QCoro::Task<std::vector<SSHConfig>> {
                co_return std::vector<SSHConfig>(list);
            };
            s.saveServer = [this](SSHConfig server,
                                  std::optional<SSHConfig> replacing) -> QCoro::Task<void> {
                listSaves.push_back({server, replacing});
                if (saveFailure)
                    throw FakeFailure(saveFailure->toStdString());
                auto at = list.end();
                if (replacing)
                    at = std::find_if(list.begin(), list.end(), [&](const SSHConfig& c) {
                        return sameServer(c, *replacing);
                    });
                if (at == list.end())
                    list.push_back(server);
                else
                    *at = server;
                co_return;
            };
            s.deleteServer = [this](SSHConfig server) -> QCoro::Task<void> {
                deletes.push_back(server);
                if (deleteFailure)
                    throw FakeFailure(deleteFailure->toStdString());
                std::erase_if(list, [&](const SSHConfig& c) { return sameServer(c, server); });
                co_return;
            };
        }
        s.configPath = [this]() -> QCoro::Task<QString> {
            const int index = pathLookups++;
            std::shared_ptr<Gate> gate;
            if (!pathGates.empty()) {
                gate = pathGates.front();
                pathGates.pop_front();
            }
            if (gate)
                co_await gate->wait();
            const auto& answer =
                pathAnswers.at(std::min<std::size_t>(index, pathAnswers.size() - 1));
            if (!answer)
                throw FakeFailure("no working directory");
            co_return *answer;
        };
        s.runRemote = [this](QString host, qint64 port, QString username, PasswordSource password,
                             QString command) -> QCoro::Task<RemoteCommandResult> {
            const std::size_t index = calls.size();
            calls.push_back({host, port, username, command, std::nullopt, false});
            auto gate = remoteGate;
            if (gate)
                co_await gate->wait();
            if (askPassword) {
                auto yielded = co_await password();
                calls[index].password = yielded;
                calls[index].asked = true;
            }
            ++callsFinished;
            if (remoteFailure)
                throw FakeFailure(remoteFailure->toStdString());
            co_return RemoteCommandResult{"SSH connection test successful\n", 0, std::nullopt};
        };
        s.runWithLogin = [this](QString host, qint64 port, QString username,
                                PasswordSource password, QString command,
                                RemoteCommandOptions options) -> QCoro::Task<RemoteCommandResult> {
            const std::size_t index = calls.size();
            calls.push_back({host, port, username, command, std::nullopt, false, options.login});
            if (askPassword) {
                auto yielded = co_await password();
                calls[index].password = yielded;
                calls[index].asked = true;
            }
            ++callsFinished;
            if (remoteFailure)
                throw FakeFailure(remoteFailure->toStdString());
            co_return RemoteCommandResult{"SSH connection test successful\n", 0, std::nullopt};
        };
    }
};

// Every notice posted while it lives.
class NoticeLog {
public:
    struct Entry {
        QString text;
        Notices::Kind kind;
        QString detail; // the second line
    };
    NoticeLog() {
        Notices::instance()->clear();
        _connection = QObject::connect(
            Notices::instance(), &Notices::posted,
            [this](const QString& text, Notices::Kind kind, const QString& detail) {
                entries.push_back({text, kind, detail});
            });
    }
    ~NoticeLog() {
        QObject::disconnect(_connection);
        Notices::instance()->clear();
    }
    std::vector<Entry> entries;

private:
    QMetaObject::Connection _connection;
};

} // namespace sshclock::testing
