#pragma once

// One server's part of an sshclock-time run: read its clock (and set it), collected as the
// report the tool prints, either in the original single-server form or as one line / one JSON
// object among many. Also the password shared by every target and the output helpers.

#include <cstddef>
#include <optional>
#include <vector>

#include <QCoroTask>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include "clock_probe.h"
#include "fleet_target.h"

namespace sshclock::timetool {

enum class ClockAction { Show, Now, Set };

struct ClockJob {
    ClockAction action = ClockAction::Show;
    QString setText;                              // as given, for set
    std::optional<clock::CivilDateTime> setValue; // set's text, once it parsed
    bool hwclock = false;
    bool sets() const { return action != ClockAction::Show; }
};

// What one server's run came to.
struct ClockReport {
    bool ok = false;
    // The original form's object: ok, action, offset_ms, offset_bound_ms, round_trip_ms, zone,
    // ntp, seconds_only, residual_ms, residual_bound_ms, set_text, sudo, steps, error. A bound is
    // the half-width around its value within which the truth provably lies (causality alone:
    // any path asymmetry is inside it), null when unknown.
    QJsonObject json;
    // The original form's text lines ("offset_ms: +1.234", …), for a success.
    QStringList lines;
    QString error;       // the error text, Kind(message), when not ok
    QStringList warning; // lines to stderr before the error (a changed host key)
};

void printOut(const QString& line);
void printErr(const QString& line);

// The report before anything ran: `actionText` as given ("show", "now", "set" or a wrong
// word), `user` for the sudo field.
ClockReport blankReport(const QString& actionText, const QString& user, bool hwclock);
QString actionName(ClockAction a);

// Parses set's text into job.setValue (and notes set_text); the DateTimeTextError text when it
// is not a date-time. Nothing for show and now.
QString validateSetText(ClockJob& job, ClockReport& report);

// Reads the server's clock, and sets it for now/set. Never throws: a failure is in the report.
QCoro::Task<ClockReport> runClockJob(ClockTarget target, ClockJob job, ClockProbeOptions options);

// The original form's output: the JSON object or the text lines on stdout; for a failure the
// warning and the error on stderr (and the object, with its error, when json).
void printOriginal(const ClockReport& report, bool json);
void printReportFailure(ClockReport report, const QString& error, bool json);

// The prompt for the terminal: "USER@HOST's password: " for one login, one prompt for all when
// several share the line.
QString passwordPrompt(const QStringList& logins);
// One password for the whole run: read at the first ask (one read however many targets ask
// at once), then handed to every call.
PasswordSource sharedPasswordSource(QString prompt);
// The passphrase of an encrypted key: the next line on stdin after the password (which
// `password` reads first, if it has not yet), read once for the whole run.
PassphraseSource sharedPassphraseSource(PasswordSource password);

// The local login name (the default user of a target).
std::string localUserName();

// Prints the targets' reports in the order given, each as soon as it and every one before it
// are in: "LABEL: offset_ms: …, …" or one JSON object per line with target, host, port, user.
class InOrderPrinter {
public:
    InOrderPrinter(std::size_t count, bool json) : _reports(count), _json(json) {}
    void add(std::size_t index, const fleet::FleetTarget& target, ClockReport report);
    int okCount() const { return _ok; }
    int failedCount() const { return _failed; }

private:
    struct Entry {
        fleet::FleetTarget target;
        ClockReport report;
    };
    std::vector<std::optional<Entry>> _reports;
    std::size_t _next = 0;
    bool _json;
    int _ok = 0, _failed = 0;
};

} // namespace sshclock::timetool
