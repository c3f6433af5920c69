/*
 * Keeps a log with one JSON object per line. append() encodes an entry and adds it at the file's
 * end; readNewestFirst() splits the file into lines, parses each and reverses the result. The
 * encoder and the parser must agree on member names and on null standing for an absent value, or
 * older lines lose data when read.
 */
#include "sync_history.h"

#include <algorithm>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

#include "atomic_file.h"

namespace sshclock::sync_history {

namespace {

QJsonValue optionalNumber(const std::optional<double>& value) {
    return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
}

// Empty text is stored as null, and parseLine() gets it back as empty because toString() of a null
// value is an empty string.
QJsonValue optionalText(const QString& text) {
    return text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text);
}

// Null, a missing member and a value of another type all come back as no number, never as 0, which
// would be a real offset.
std::optional<double> numberOf(const QJsonObject& o, const char* name) {
    const QJsonValue v = o.value(QLatin1String(name));
    if (v.isDouble())
        return v.toDouble();
    return std::nullopt;
}

} // namespace

QString defaultPath() {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
           QStringLiteral("/sync_history.jsonl");
}

QString nowText() {
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

QByteArray encodeLine(const Entry& e) {
    QJsonObject o;
    o.insert(QStringLiteral("when"), e.when);
    o.insert(QStringLiteral("server"), e.server);
    o.insert(QStringLiteral("action"), e.action);
    o.insert(QStringLiteral("offset_before_ms"), optionalNumber(e.offsetBeforeMs));
    o.insert(QStringLiteral("asked"), optionalText(e.asked));
    o.insert(QStringLiteral("residual_ms"), optionalNumber(e.residualMs));
    o.insert(QStringLiteral("error"), optionalText(e.error));
    o.insert(QStringLiteral("hwclock"), e.hwclock);
    // Compact output has no line breaks of its own and JSON escapes those inside strings, so an
    // error text of several lines still fills one line.
    return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
}

std::optional<Entry> parseLine(const QByteArray& line) {
    const QJsonDocument doc = QJsonDocument::fromJson(line);
    if (!doc.isObject())
        return std::nullopt;
    const QJsonObject o = doc.object();
    // Only these three members are required; the others fall back to empty, no number or false.
    // Text that is not JSON has already failed isObject().
    if (!o.value(QStringLiteral("when")).isString() ||
        !o.value(QStringLiteral("server")).isString() ||
        !o.value(QStringLiteral("action")).isString())
        return std::nullopt;
    Entry e;
    e.when = o.value(QStringLiteral("when")).toString();
    e.server = o.value(QStringLiteral("server")).toString();
    e.action = o.value(QStringLiteral("action")).toString();
    e.offsetBeforeMs = numberOf(o, "offset_before_ms");
    e.asked = o.value(QStringLiteral("asked")).toString();
    e.residualMs = numberOf(o, "residual_ms");
    e.error = o.value(QStringLiteral("error")).toString();
    e.hwclock = o.value(QStringLiteral("hwclock")).toBool();
    return e;
}

void append(const Entry& entry, const QString& path) {
    const QString dir = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(dir))
        throw FileSystemException("cannot make " + dir.toStdString());
    QFile file(path);
    // Asked before open(), which creates a missing file; the permissions are then set only on a
    // new file, and an existing one keeps its own.
    const bool existed = file.exists();
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        throw FileSystemException("cannot open " + path.toStdString() + ": " +
                                  file.errorString().toStdString());
    if (!existed)
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // One write of the whole line: two instances appending at once never mix their lines.
    const QByteArray line = encodeLine(entry);
    // QFile buffers writes, so flush() is what brings a full disk to light here instead of
    // unnoticed at close.
    if (file.write(line) != line.size() || !file.flush())
        throw FileSystemException("cannot write " + path.toStdString() + ": " +
                                  file.errorString().toStdString());
}

std::vector<Entry> readNewestFirst(const QString& path) {
    std::vector<Entry> out;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return out;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.trimmed().isEmpty())
            continue;
        if (auto e = parseLine(line))
            out.push_back(std::move(*e));
    }
    // Lines stand in the order they were appended, so reversing is enough; `when` is not compared,
    // and a clock set back does not reorder them.
    std::reverse(out.begin(), out.end());
    return out;
}

} // namespace sshclock::sync_history
