#pragma once

// Reading and replacing the small files the app keeps (the settings file, known_hosts).
//
// writeFileAtomically writes the new bytes beside the file and renames them over it, so a
// reader sees the old content or the new, never a part. Every byte is flushed and the
// device's error checked before the rename: when the disk is full, Qt 6.4's QSaveFile can
// report every byte written and commit() succeed although nothing reached the disk, which
// would replace a good file by an empty one. On any failure the new copy is thrown away and
// the old file stays exactly as it was.
//
// A symlink is followed: its target is read or replaced. A target that is not a regular
// file (a device, a FIFO, a socket, a directory) is refused before it is opened: reading a
// FIFO would block the event loop until a writer appears, and replacing a device node by
// rename would turn it into a plain file.
//
// Failures throw FileSystemException whose message names the path and gives the operating
// system's own text.

#include <optional>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include "error.h"

namespace sshclock {

SSHCLOCK_ERROR_KIND(FileSystemException);

// True when something is at the path (after following symlinks), false when nothing is;
// throws when the file system cannot tell (a directory on the way that may not be searched).
bool fileExists(const QString& path);

// The whole file, or nothing when no file is at the path. Throws for a target that is not a
// regular file and for any read failure.
std::optional<QByteArray> readRegularFile(const QString& path);

// Creates or replaces the file at `path` with `bytes`, or throws and leaves it untouched.
void writeFileAtomically(const QString& path, QByteArrayView bytes);

} // namespace sshclock
