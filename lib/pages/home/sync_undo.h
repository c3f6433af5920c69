#pragma once

// "撤销": for a few minutes after a sync, and until the next one, every server it set can be
// moved back by the jump it applied (a relative set from a fresh reading, read back like a
// set), all at once. Each result goes into its row (or, for the one server of the card, the
// notice) and into the record.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include "config_manager.h"
#include "server_list_model.h"

namespace sshclock {

// One server the last sync set, and by how much.
struct UndoStep {
    UndoStep(SSHConfig server_, int row_, std::int64_t jumpNs_,
             std::optional<std::int64_t> offsetBeforeNs_ = {}, std::int64_t setEndNs_ = 0)
        : server(std::move(server_)), row(row_), jumpNs(jumpNs_), offsetBeforeNs(offsetBeforeNs_),
          setEndNs(setEndNs_) {}

    SSHConfig server;
    int row = -1; // -1: the one server of the card
    std::int64_t jumpNs = 0;
    // A picked-time set's jump is first judged from the reading before and the moment the set
    // started, so it is long by the time the command took to reach the server's date (the
    // connection, the login, sudo). Set for such a step: the offset the jump was
    // judged from, and when the set ended; the server's first reading after that (its row's, or
    // the card's) makes the jump exact (settle, settleCard).
    std::optional<std::int64_t> offsetBeforeNs;
    std::int64_t setEndNs = 0;
};

class SyncUndo : public QObject {
    Q_OBJECT
public:
    static constexpr int kWindowMs = 5 * 60 * 1000;

    explicit SyncUndo(QObject* parent = nullptr);

    // Something to undo, and no undo running.
    bool canUndo() const { return !_steps.empty() && !_running; }
    bool isUndoing() const { return _running; }
    // The last sync's steps (none: nothing to undo); the window starts again.
    void setSteps(std::vector<UndoStep> steps);
    std::vector<std::int64_t> jumps() const;
    // The rows' readings after the sync: each picked-time step whose row was read after its
    // set takes as its jump that reading's offset less the one before.
    void settle(const ServerListModel& rows);
    // The same for the card's one server: its reading `r`, taken of `server`.
    void settleCard(const SSHConfig& server, const ClockReading& r);

    struct Ended {
        bool ran = false;    // false: nothing was undone (nothing to undo, or this object is gone)
        bool card = false;   // the one server of the card: the screen reads its clock afterwards
        QString explanation; // the card's failure explanation, if its undo failed
    };
    // Runs every step at once, results into `rows`; the notice sums up. The steps go.
    QCoro::Task<Ended> run(QPointer<ServerListModel> rows);

signals:
    // canUndo() or isUndoing() may have changed.
    void changed();

private:
    std::vector<UndoStep> _steps;
    bool _running = false;
    QTimer _window;
};

} // namespace sshclock
