// What the home screen's sets share: what they write to the record ("操作记录"), the jump a
// picked-time set applied (what 撤销 takes back), and whether a failure came before anything ran.

#include "fleet_scheduler.h"
#include "server_actions.h"
#include "ssh_errors.h"
#include "sync_plan.h"

namespace sshclock {

namespace {

std::optional<double> msOf(std::optional<std::int64_t> ns) {
    if (!ns)
        return std::nullopt;
    return double(*ns) / 1e6;
}

// A failure's text for the record: a server can echo what it was sent (sudo's password goes
// to its standard input) into the output an error quotes, and the record never holds a secret.
QString withoutSecrets(QString text, const SSHConfig& server) {
    for (const QString& secret : {server.password, server.passphrase})
        if (!secret.isEmpty())
            text.replace(secret, QStringLiteral("******"));
    return text;
}

} // namespace

bool endedBeforeLogin(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ssh::SocketException&) {
        return true;
    } catch (const ssh::AuthenticationAbortedError&) {
        return true;
    } catch (const ssh::AuthenticationFailedError&) {
        return true;
    } catch (const fleet::FleetCancelledError&) {
        return true; // waiting for its turn, past the login: its command was never sent
    } catch (...) {
        return false;
    }
}

std::optional<std::int64_t> pickedJump(const std::optional<ClockReading>& before,
                                       const QString& text, std::int64_t setStartNs) {
    const std::optional<clock::CivilDateTime> civil = clock::parseDateTimeText(text.toStdString());
    if (!before || !civil)
        return std::nullopt;
    return sync_plan::pickedJumpNs(clock::nsFromCivil(*civil), before->zoneOffsetSeconds,
                                   before->offsetNs, setStartNs);
}

void recordPickedSet(const ScreenServices& h, const SSHConfig& server,
                     const std::optional<ClockReading>& before, const QString& text,
                     const QString& failure, const std::optional<clock::HwclockOutcome>& hwclock) {
    if (!h.recordSet)
        return;
    sync_history::Entry e;
    e.when = sync_history::nowText();
    e.server = serverLabel(server);
    e.action = QStringLiteral("set-time");
    if (before)
        e.offsetBeforeMs = msOf(before->offsetNs);
    e.asked = text;
    e.error = withoutSecrets(failure, server);
    e.hwclock = failure.isEmpty() && hwclock && hwclock->ok();
    h.recordSet(e);
}

void recordNowSet(const ScreenServices& h, const SSHConfig& server, const char* action,
                  const std::optional<ClockReading>& before,
                  const std::optional<ClockSetResult>& result, const QString& failure) {
    if (!h.recordSet)
        return;
    sync_history::Entry e;
    e.when = sync_history::nowText();
    e.server = serverLabel(server);
    e.action = QString::fromLatin1(action);
    if (before)
        e.offsetBeforeMs = msOf(before->offsetNs);
    if (result) {
        e.residualMs = msOf(result->residualNs);
        e.hwclock = result->hwclock && result->hwclock->ok();
    } else {
        e.error = withoutSecrets(failure, server);
    }
    h.recordSet(e);
}

} // namespace sshclock
