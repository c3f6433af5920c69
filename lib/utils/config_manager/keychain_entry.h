#pragma once

// The credential store adapter: QtKeychain jobs run to their end as coroutines.

#include <optional>

#include <QCoroTask>
#include <QString>
#include <qt6keychain/keychain.h>

namespace sshclock::keychain_entry {

struct Outcome {
    QKeychain::Error error = QKeychain::NoError;
    QString errorString;
    QString text;
};

// The store's own words for a failed outcome.
QString describe(const Outcome& outcome);

// One read of the entry `key` under `service`, as the store answered it.
QCoro::Task<Outcome> readOutcome(QString service, QString key);

// The entry's text, or nothing when the store has no such entry; throws KeychainException
// for any other failure.
QCoro::Task<std::optional<QString>> read(QString service, QString key);

// Creates or replaces the entry; throws KeychainException on failure.
QCoro::Task<void> write(QString service, QString key, QString text);

} // namespace sshclock::keychain_entry
