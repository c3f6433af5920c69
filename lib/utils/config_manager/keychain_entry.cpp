#include "keychain_entry.h"

#include <memory>

#include <QCoroSignal>

#include "config_manager.h"

namespace sshclock::keychain_entry {

namespace {

// Runs one job to its end. The job deletes itself after it has finished; what it found is
// copied out first, in a slot that runs before the awaiting coroutine is resumed.
QCoro::Task<Outcome> runJob(QKeychain::Job* job, QString key, bool wantText) {
    auto outcome = std::make_shared<Outcome>();
    auto done = std::make_shared<bool>(false);
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->setKey(key);
    QObject::connect(job, &QKeychain::Job::finished, job, [outcome, done, wantText](auto* j) {
        outcome->error = j->error();
        outcome->errorString = j->errorString();
        if (wantText && j->error() == QKeychain::NoError)
            outcome->text = static_cast<QKeychain::ReadPasswordJob*>(j)->textData();
        *done = true;
    });
    job->start();
    if (!*done)
        co_await qCoro(job, &QKeychain::Job::finished);
    co_return *outcome;
}

} // namespace

QString describe(const Outcome& outcome) {
    if (!outcome.errorString.isEmpty())
        return outcome.errorString;
    return QStringLiteral("credential store error %1").arg(int(outcome.error));
}

QCoro::Task<Outcome> readOutcome(QString service, QString key) {
    co_return co_await runJob(new QKeychain::ReadPasswordJob(service), key, true);
}

QCoro::Task<std::optional<QString>> read(QString service, QString key) {
    const Outcome outcome = co_await readOutcome(service, key);
    if (outcome.error == QKeychain::NoError)
        co_return outcome.text;
    if (outcome.error == QKeychain::EntryNotFound)
        co_return std::nullopt;
    throw KeychainException(describe(outcome).toStdString());
}

QCoro::Task<void> write(QString service, QString key, QString text) {
    auto* job = new QKeychain::WritePasswordJob(service);
    job->setTextData(text);
    const Outcome outcome = co_await runJob(job, key, false);
    if (outcome.error != QKeychain::NoError)
        throw KeychainException(describe(outcome).toStdString());
}

} // namespace sshclock::keychain_entry
