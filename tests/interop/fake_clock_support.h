#pragma once

// The fake server clock of a TestPeer started with --fake-clock (peers/fake_clock.py): its
// settings and the record of every set, read and written between calls.

#include <cstdint>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include "peer_fixture.h"

namespace sshclock::testing {

class FakeClock {
public:
    explicit FakeClock(const TestPeer& peer) : _dir(peer.info().value("clock_dir").toString()) {}

    bool valid() const { return !_dir.isEmpty() && QDir(_dir).exists(); }
    // Server clock minus real clock.
    std::int64_t skewNs() const { return read("skew_ns").trimmed().toLongLong(); }
    void setSkewNs(std::int64_t ns) { write("skew_ns", QByteArray::number(qint64(ns))); }
    // "mode" (gnu, busybox, refuse, ignore), "zone" (+HHMM or local), "ntp" (yes, no, absent),
    // "hwclock" (ok, fail).
    void set(const QString& name, const QString& value) { write(name, value.toUtf8()); }
    // Every set, oldest first: asked, utc, form, target_ns, real_ns, skew_before_ns,
    // skew_after_ns, ok.
    QJsonArray sets() const {
        QJsonArray out;
        for (const QByteArray& line : read("sets").split('\n'))
            if (!line.trimmed().isEmpty())
                out.append(QJsonDocument::fromJson(line).object());
        return out;
    }

    // Every `hwclock --systohc`, oldest first: ok, euid, skew_ns.
    QJsonArray hwclockRuns() const {
        QJsonArray out;
        for (const QByteArray& line : read("hwclock_runs").split('\n'))
            if (!line.trimmed().isEmpty())
                out.append(QJsonDocument::fromJson(line).object());
        return out;
    }

private:
    QByteArray read(const QString& name) const {
        QFile f(_dir + "/" + name);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    void write(const QString& name, const QByteArray& value) {
        QFile f(_dir + "/" + name);
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            f.write(value + "\n");
    }
    QString _dir;
};

} // namespace sshclock::testing
