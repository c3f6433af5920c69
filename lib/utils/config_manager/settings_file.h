#pragma once

// File access for the settings store. Failures throw FileSystemException with the
// platform's own description.

#include <QByteArray>
#include <QString>

namespace sshclock::settings_file {

// True when something is at the path, false when nothing is; throws when the file system
// cannot tell (a directory on the way that may not be searched, for one).
bool exists(const QString& path);

QByteArray readAll(const QString& path);

// Writes aside and renames over the old file, so the file holds either the old record or
// the new one, never a part of either.
void writeAtomically(const QString& path, const QByteArray& bytes);

} // namespace sshclock::settings_file
