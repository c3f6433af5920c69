/*
 * Whole-file access as bytes, where a failure of the file system or of Qt's file classes becomes
 * FileSystemException; the functions share no state, so each call stands alone.
 */
#include "settings_file.h"

#include <filesystem>
#include <system_error>

#include <QFile>
#include <QSaveFile>

#include "config_manager.h"

namespace sshclock::settings_file {

namespace {

std::filesystem::path nativePath(const QString& path) {
#ifdef Q_OS_WIN
    return std::filesystem::path(path.toStdWString());
#else
    return std::filesystem::path(QFile::encodeName(path).toStdString());
#endif
}

} // namespace

bool exists(const QString& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(nativePath(path), ec);
    // Tested before `ec`, because a missing path may set the error code too, yet it is an answer
    // and not a failure.
    if (status.type() == std::filesystem::file_type::not_found)
        return false;
    if (ec)
        throw FileSystemException(ec.message());
    return true;
}

QByteArray readAll(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw FileSystemException(file.errorString().toStdString());
    QByteArray bytes = file.readAll();
    // readAll() returns what it got before an error, so unchecked, a cut-off read would pass for a
    // short file.
    if (file.error() != QFileDevice::NoError)
        throw FileSystemException(file.errorString().toStdString());
    return bytes;
}

void writeAtomically(const QString& path, const QByteArray& bytes) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw FileSystemException(file.errorString().toStdString());
    // A throw before commit() leaves the old file untouched.
    if (file.write(bytes) != bytes.size())
        throw FileSystemException(file.errorString().toStdString());
    if (!file.commit())
        throw FileSystemException(file.errorString().toStdString());
}

} // namespace sshclock::settings_file
