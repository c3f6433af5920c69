#pragma once

// The credential store adapter: QtKeychain jobs (libsecret and the Secret Service on Linux)
// run to their end as coroutines, each within kStoreAnswerBound.
//
// QtKeychain answers a read from a locked collection with "entry not found", so a "not
// found" is only believed after the Secret Service has said, over D-Bus, that its default
// collection is unlocked (its `Locked` property).

#include <chrono>
#include <optional>

#include <QCoroTask>
#include <QString>

namespace sshclock::keychain_entry {

// How long one answer of the store is waited for: below the session bus's own 25 s reply
// timeout (which bounds libsecret's calls underneath), so a store that does not answer is
// reported as that rather than as a D-Bus error.
inline constexpr std::chrono::milliseconds kStoreAnswerBound{20000};

enum class Status {
    Found,       // `text` holds the entry
    NotFound,    // the store is open and has no such entry
    Locked,      // the collection is locked, or the store refused access
    Unavailable, // no session bus, no Secret Service, or another failure of the store
    TimedOut,    // no answer within kStoreAnswerBound
};

struct Outcome {
    Status status = Status::NotFound;
    QString text;   // the entry, for Found
    QString detail; // the store's own words, for the failures
};

// The failure's text for a user: what state the store is in, then the store's words.
// Throws nothing; for Found and NotFound it is empty.
QString describe(const Outcome& outcome);

QCoro::Task<Outcome> read(QString service, QString key);

// Creates or replaces the entry, or removes it (a missing entry counts as removed). Throw
// KeychainException with describe()'s text on failure.
QCoro::Task<void> write(QString service, QString key, QString text);
QCoro::Task<void> remove(QString service, QString key);

} // namespace sshclock::keychain_entry
