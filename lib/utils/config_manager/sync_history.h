#pragma once

// The record of every set the app made: one JSON object per line ("JSON Lines") in
// "sync_history.jsonl" under the app's data folder, appended, never rewritten. Each line says
// when, which server, what action, the offset before, the time asked, the residual read back
// or the error, and whether the hardware clock was written. It never holds a password.

#include <optional>
#include <vector>

#include <QByteArray>
#include <QString>

namespace sshclock::sync_history {

struct Entry {
    QString when;                         // UTC, ISO 8601 with milliseconds
    QString server;                       // "USER@HOST:PORT"
    QString action;                       // "set-time", "set-now" or "undo"
    std::optional<double> offsetBeforeMs; // server − local before the set, when read
    QString asked;                        // the time asked for ("set-time"), else empty
    std::optional<double> residualMs;     // read back after the set, when it was
    QString error;                        // the failure's text; empty when it was set
    bool hwclock = false;                 // the hardware clock was written

    bool operator==(const Entry&) const = default;
};

// "<data folder>/sync_history.jsonl" (QStandardPaths::AppDataLocation).
QString defaultPath();
// One line, with its line end; absent values are null.
QByteArray encodeLine(const Entry& entry);
// The entry of one line; none for a line that is not such an object.
std::optional<Entry> parseLine(const QByteArray& line);
// Appends one line (making the folder, the file readable by its owner only). Throws
// FileSystemException when the file cannot be written.
void append(const Entry& entry, const QString& path = defaultPath());
// Every entry in the file, newest first; lines that do not read are skipped. No file: none.
std::vector<Entry> readNewestFirst(const QString& path = defaultPath());
// Now, in the form of Entry::when.
QString nowText();

} // namespace sshclock::sync_history
