#pragma once

// Runs one of the command-line tools as a process: its exit code, stdout and stderr.

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>

namespace sshclock::testing {

struct ToolRun {
    int exitCode = -1;
    QString out, err;
    QString lastErrLine() const { return err.trimmed().split('\n').last(); }
    QJsonObject json() const { return QJsonDocument::fromJson(out.toUtf8()).object(); }
    // One JSON object per stdout line.
    QList<QJsonObject> jsonLines() const {
        QList<QJsonObject> out_;
        for (const QString& line : out.split('\n', Qt::SkipEmptyParts))
            out_ << QJsonDocument::fromJson(line.toUtf8()).object();
        return out_;
    }
};

inline ToolRun runProgram(const QString& program, const QStringList& args,
                          const QByteArray& stdinText, int timeoutMs = 60000) {
    QProcess p;
    p.start(program, args);
    EXPECT_TRUE(p.waitForStarted(10000));
    p.write(stdinText);
    p.closeWriteChannel();
    EXPECT_TRUE(p.waitForFinished(timeoutMs)) << program.toStdString();
    return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()),
            QString::fromUtf8(p.readAllStandardError())};
}

} // namespace sshclock::testing
