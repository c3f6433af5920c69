/*
 * Reads, writes and removes single credential store entries through QtKeychain jobs, awaited as
 * coroutines with a time bound. Each operation builds its job, runJob waits for it, and fromAnswer
 * turns the result into an Outcome. A read hands that Outcome back, failures included, while write
 * and remove throw KeychainException for a failure. A read that finds nothing also asks the Secret
 * Service over D-Bus whether the default collection is locked, so a locked store isn't taken for a
 * missing password.
 */
#include "keychain_entry.h"

#include <memory>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

#include <QCoroSignal>
#include <qt6keychain/keychain.h>

#include "config_manager.h"

namespace sshclock::keychain_entry {

namespace {

// Starts as unanswered; if the bound passes first, this is what fromAnswer sees and reports as
// TimedOut.
struct JobAnswer {
    bool answered = false;
    QKeychain::Error error = QKeychain::NoError;
    QString errorString;
    QString text;
};

// Runs one job until it finishes or the bound passes. The job deletes itself after it has
// finished (also after the bound, whenever the store answers); what it found is copied out
// in a slot that runs before the awaiting coroutine is resumed.
QCoro::Task<JobAnswer> runJob(QKeychain::Job* job, QString key, bool wantText) {
    // Shared with the slot because the job may finish after this coroutine has timed out and
    // returned; the slot then still writes to live memory.
    auto answer = std::make_shared<JobAnswer>();
    job->setAutoDelete(true);
    // With the fallback off, a job fails when no secure store is there instead of keeping the
    // password in plain text.
    job->setInsecureFallback(false);
    job->setKey(key);
    QObject::connect(job, &QKeychain::Job::finished, job, [answer, wantText](auto* j) {
        answer->answered = true;
        answer->error = j->error();
        answer->errorString = j->errorString();
        // The cast holds only for a read job, so wantText may be true only when the caller passed
        // a ReadPasswordJob.
        if (wantText && j->error() == QKeychain::NoError)
            answer->text = static_cast<QKeychain::ReadPasswordJob*>(j)->textData();
    });
    QPointer<QKeychain::Job> guard(job);
    job->start();
    // If the job already finished inside start(), its signal has passed and waiting for it would
    // use up the whole bound.
    if (!answer->answered && guard)
        co_await qCoro(job, &QKeychain::Job::finished, kStoreAnswerBound);
    co_return *answer;
}

Outcome failure(Status status, QString detail) {
    return Outcome{status, {}, std::move(detail)};
}

// Found means plain success here: a finished write or delete gives it too, with empty text.
Outcome fromAnswer(const JobAnswer& answer) {
    if (!answer.answered)
        return failure(Status::TimedOut, {});
    switch (answer.error) {
    case QKeychain::NoError:
        return Outcome{Status::Found, answer.text, {}};
    case QKeychain::EntryNotFound:
        return Outcome{Status::NotFound, {}, {}};
    case QKeychain::AccessDenied:
    case QKeychain::AccessDeniedByUser:
        return failure(Status::Locked, answer.errorString);
    default:
        return failure(Status::Unavailable,
                       answer.errorString.isEmpty()
                           ? QStringLiteral("credential store error %1").arg(int(answer.error))
                           : answer.errorString);
    }
}

// Whether the Secret Service's default collection is locked, asked over the session bus.
// Gives a failure outcome when the service cannot say; Found stands for "unlocked".
QCoro::Task<Outcome> askDefaultCollection() {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.secrets"),
        QStringLiteral("/org/freedesktop/secrets/aliases/default"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    call << QStringLiteral("org.freedesktop.Secret.Collection") << QStringLiteral("Locked");
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        co_return failure(Status::Unavailable, bus.lastError().message());
    // D-Bus takes this timeout as a count of milliseconds.
    QDBusPendingCallWatcher watcher(bus.asyncCall(call, int(kStoreAnswerBound.count())));
    if (!watcher.isFinished()) {
        // Waits one second longer than the call's own timeout, so that normally D-Bus ends the
        // call first and the error reply below tells what happened.
        const auto finished = co_await qCoro(&watcher, &QDBusPendingCallWatcher::finished,
                                             kStoreAnswerBound + std::chrono::seconds(1));
        if (!finished)
            co_return failure(Status::TimedOut, {});
    }
    const QDBusPendingReply<QDBusVariant> reply = watcher;
    if (reply.isError()) {
        // Both error types mean that no answer came in time, so they get the same status as the
        // local bound.
        if (reply.error().type() == QDBusError::NoReply ||
            reply.error().type() == QDBusError::Timeout)
            co_return failure(Status::TimedOut, {});
        co_return failure(Status::Unavailable, reply.error().message());
    }
    if (reply.value().variant().toBool())
        co_return failure(Status::Locked,
                          QStringLiteral("the Secret Service's default collection is locked"));
    co_return Outcome{Status::Found, {}, {}};
}

[[noreturn]] void throwFor(const Outcome& outcome) {
    throw KeychainException(describe(outcome).toStdString());
}

} // namespace

// Found and NotFound give an empty text, since neither is a failure. A timeout names the bound in
// whole seconds and carries no detail.
QString describe(const Outcome& outcome) {
    auto withDetail = [&](QString text) {
        if (!outcome.detail.isEmpty())
            text += QStringLiteral(": ") + outcome.detail;
        return text;
    };
    switch (outcome.status) {
    case Status::Found:
    case Status::NotFound:
        return {};
    case Status::Locked:
        return withDetail(QStringLiteral("凭据存储已锁定"));
    case Status::Unavailable:
        return withDetail(QStringLiteral("凭据存储不可用"));
    case Status::TimedOut:
        return QStringLiteral("凭据存储在 %1 秒内没有应答")
            .arg(std::chrono::duration_cast<std::chrono::seconds>(kStoreAnswerBound).count());
    }
    return {};
}

QCoro::Task<Outcome> read(QString service, QString key) {
    Outcome outcome =
        fromAnswer(co_await runJob(new QKeychain::ReadPasswordJob(service), key, true));
    if (outcome.status != Status::NotFound)
        co_return outcome;
    // A locked collection also answers "not found": believe it only from an open store.
    const Outcome collection = co_await askDefaultCollection();
    // The collection's failure replaces NotFound, so callers such as readServerPassword stop
    // instead of going on as if no password had been saved.
    if (collection.status != Status::Found)
        co_return collection;
    co_return outcome;
}

QCoro::Task<void> write(QString service, QString key, QString text) {
    auto* job = new QKeychain::WritePasswordJob(service);
    job->setTextData(text);
    const Outcome outcome = fromAnswer(co_await runJob(job, key, false));
    // NotFound also throws here, though describe() has no text for it.
    if (outcome.status != Status::Found)
        throwFor(outcome);
}

QCoro::Task<void> remove(QString service, QString key) {
    const Outcome outcome =
        fromAnswer(co_await runJob(new QKeychain::DeletePasswordJob(service), key, false));
    // An entry that isn't there counts as removed, so saveInList can drop a passphrase without
    // first checking that one exists.
    if (outcome.status != Status::Found && outcome.status != Status::NotFound)
        throwFor(outcome);
}

} // namespace sshclock::keychain_entry
