// runRemoteCommand against servers that misbehave on purpose, one row per misbehaviour.
//
// Each row starts tests/hostile/hostile_server.py with a scenario name, points the client at
// it with short timeouts and a fresh known_hosts file, and checks:
//  - the outcome: success, or the exact error text the caller would show;
//  - the cause in the debug lines, where the row names one;
//  - that the call ended within the row's bound (a hang is a fault, whatever the outcome);
//  - what the server saw: the socket closed by the client, no service request, user name or
//    password before the client accepted the host key (sent NEWKEYS), and the scenario's own
//    wire checks (keep-alive timing, messages held during a rekey, ...);
//  - that the password appears in no debug, trace or log line and in no error text.
// Debug and trace are always on, so every row is also a password-leak check.

#include <algorithm>
#include <chrono>
#include <iostream>
#include <optional>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <QCoroIODevice>
#include <QCoroProcess>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include "error.h"
#include "log.h"
#include "remote_command.h"
#include "run_task.h"

namespace {

using namespace std::chrono_literals;
using sshclock::RemoteCommandOptions;
using sshclock::RemoteCommandResult;
using sshclock::ssh::profile::Timeouts;

// Must match hostile_server.py.
const QString kUser = QStringLiteral("hostile-user");
const QString kPassword = QStringLiteral("Pw-9f3k2-hostile");
const QString kCommand = QStringLiteral(R"(date -s "2024-01-02 03:04:05.000")");
const QString kAborted =
    QStringLiteral("AuthenticationAbortedError(Connection closed before authentication)");

enum class Outcome {
    Success,
    Aborted,   // the authentication-aborted error, exactly
    ErrorText, // an error whose text form starts with Row::errorPrefix
    AnyError,  // some error, not a success
    Either,    // success or an error: only "ends, closes, leaks nothing" is asked
};

enum class KnownHost { Fresh, OtherKeySameType, OtherKeyType };

// Short bounds so the table runs fast; rows that must wait set their own.
Timeouts fast() {
    Timeouts t;
    t.handshake = 10s;
    t.channelReply = 3s;
    t.commandIdle = 5s;
    t.linger = 1s;
    return t;
}

Timeouts with(std::chrono::milliseconds Timeouts::*field, std::chrono::milliseconds value) {
    Timeouts t = fast();
    t.*field = value;
    return t;
}

struct Row {
    const char* scenario;
    Outcome outcome;
    const char* errorPrefix = nullptr; // Outcome::ErrorText
    const char* debugHas = nullptr;    // some debug line contains this
    const char* debugLacks = nullptr;  // no debug line contains this
    // Rows that must fail "at once" get a bound well under the handshake timeout, so a
    // client that only gives up when its timer runs out fails the row.
    std::chrono::milliseconds bound = 5s;
    Timeouts timeouts = fast();
    KnownHost knownHost = KnownHost::Fresh;
    bool protocolMismatch = false; // the client must have written "Protocol mismatch\r\n"
    // Successful rows that say how the command ended.
    std::optional<sshclock::CommandEnd> end = std::nullopt;
    // The peak resident size of the test process after the call stays under this (MiB).
    long maxRssMiB = 0;
    // When set: this long after the exec request was accepted, the test's event loop is held
    // up for `stallFor` (a blocking sleep), so that timers due meanwhile fire in one turn.
    std::chrono::milliseconds stallAfterExec{0};
    std::chrono::milliseconds stallFor{0};
};

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.scenario;
}

const char* kNoSigCheck = "Signature verification failed";

const Row kRows[] = {
    // Controls: the server's own key exchanges and MACs work, so the rows that break them
    // fail for the reason they name.
    {.scenario = "normal", .outcome = Outcome::Success},
    {.scenario = "kex_ecdh_p256", .outcome = Outcome::Success},
    {.scenario = "kex_dh_group14", .outcome = Outcome::Success},
    {.scenario = "kex_gex_2048", .outcome = Outcome::Success},
    {.scenario = "etm_normal", .outcome = Outcome::Success},
    // Strict key exchange offered by both sides: sequence numbers restart after each NEWKEYS.
    {.scenario = "strict_kex", .outcome = Outcome::Success},

    // Terrapin: an IGNORE inserted before the server's NEWKEYS, its first encrypted packet
    // deleted. With strict key exchange the insertion ends the connection before anything
    // of the login is sent; without it (a server that does not offer it) the attack cannot
    // be seen at the insertion, and the call fails once the deletion garbles what follows.
    {.scenario = "terrapin_strict",
     .outcome = Outcome::Aborted,
     .debugHas = "Unexpected message 2 during the strict initial key exchange"},
    {.scenario = "terrapin_not_strict", .outcome = Outcome::AnyError, .bound = 15s},

    // Identification.
    {.scenario = "silence",
     .outcome = Outcome::Aborted,
     .bound = 8s,
     .timeouts = with(&Timeouts::handshake, 2s)},
    // A client may refuse the unterminated first byte at once or wait for more; either way
    // its handshake bound must end the trickle long before the line is complete (25 s).
    {.scenario = "one_byte_a_second",
     .outcome = Outcome::Aborted,
     .bound = 8s,
     .timeouts = with(&Timeouts::handshake, 3s)},
    {.scenario = "greeting_lines", .outcome = Outcome::Success},
    {.scenario = "long_preamble",
     .outcome = Outcome::Aborted,
     .debugHas = "Version exchange too long"},
    {.scenario = "version_1_5",
     .outcome = Outcome::Aborted,
     .debugHas = "Invalid version: SSH-1.5-Hostile",
     .protocolMismatch = true},
    {.scenario = "version_3_0",
     .outcome = Outcome::Aborted,
     .debugHas = "Invalid version: SSH-3.0-Hostile",
     .protocolMismatch = true},

    // Negotiation.
    {.scenario = "close_mid_kexinit", .outcome = Outcome::Aborted},
    {.scenario = "truncated_kexinit", .outcome = Outcome::Aborted},
    {.scenario = "no_common_kex",
     .outcome = Outcome::Aborted,
     .debugHas = "No matching key exchange algorithm"},
    {.scenario = "no_common_hostkey",
     .outcome = Outcome::Aborted,
     .debugHas = "No matching host key algorithm"},
    {.scenario = "no_common_cipher_c2s",
     .outcome = Outcome::Aborted,
     .debugHas = "No matching client cipher algorithm"},
    {.scenario = "no_common_cipher_s2c",
     .outcome = Outcome::Aborted,
     .debugHas = "No matching server cipher algorithm"},
    {.scenario = "no_common_mac_c2s",
     .outcome = Outcome::Aborted,
     .debugHas = "No matching client MAC algorithm"},
    {.scenario = "no_common_mac_s2c",
     .outcome = Outcome::Aborted,
     .debugHas = "No matching server MAC algorithm"},

    // Framing, clear text: the client must not wait for the rest of an impossible packet.
    {.scenario = "packet_length_35001",
     .outcome = Outcome::Aborted,
     .debugHas = "Packet too long: 35001"},
    {.scenario = "packet_length_ffffffff",
     .outcome = Outcome::Aborted,
     .debugHas = "Packet too long: 4294967295"},
    {.scenario = "packet_length_0", .outcome = Outcome::Aborted},
    {.scenario = "packet_length_4", .outcome = Outcome::Aborted},
    {.scenario = "clear_padding_short",
     .outcome = Outcome::Aborted,
     .debugHas = "Invalid padding length: 3, expected: 11"},
    {.scenario = "clear_padding_not_below_length", .outcome = Outcome::Aborted},

    // Framing under encrypt-then-MAC, after NEWKEYS (the MAC verifies; the layout lies).
    {.scenario = "etm_padding_short",
     .outcome = Outcome::Aborted,
     .debugHas = "Padding length too small: 3 (minimum is 4)"},
    {.scenario = "etm_padding_not_below_length",
     .outcome = Outcome::Aborted,
     .debugHas = "Padding length too large: 16 (packet length is 16)"},
    {.scenario = "etm_length_not_block",
     .outcome = Outcome::Aborted,
     .debugHas = "Encrypted payload length 17 is not a multiple of block size 16"},
    {.scenario = "mac_flip", .outcome = Outcome::Aborted, .debugHas = "MAC mismatch, expected: ["},

    // Degenerate key-exchange values. The server signs the exchange hash that a client
    // which skips the check would compute, so such a client succeeds and fails the row.
    {.scenario = "dh_f_0", .outcome = Outcome::Aborted, .debugLacks = kNoSigCheck},
    {.scenario = "dh_f_1", .outcome = Outcome::Aborted, .debugLacks = kNoSigCheck},
    {.scenario = "dh_f_p_minus_1", .outcome = Outcome::Aborted, .debugLacks = kNoSigCheck},
    {.scenario = "dh_f_p", .outcome = Outcome::Aborted, .debugLacks = kNoSigCheck},
    // In range, but one bit set: the shared secret is a power of two.
    {.scenario = "dh_f_2",
     .outcome = Outcome::Aborted,
     .debugHas = "DH f has fewer than two bits set",
     .debugLacks = kNoSigCheck},
    // Groups outside the sizes the client asked for (1024..8192). The server's "groups" are
    // odd numbers of that size: the exchange works with them, so only a size check stops it.
    {.scenario = "gex_512", .outcome = Outcome::Aborted},
    {.scenario = "gex_16384", .outcome = Outcome::Aborted},
    {.scenario = "x25519_31_bytes", .outcome = Outcome::Aborted, .debugLacks = kNoSigCheck},
    {.scenario = "x25519_zero_point", .outcome = Outcome::Aborted, .debugLacks = kNoSigCheck},
    {.scenario = "ecdh_off_curve", .outcome = Outcome::Aborted, .debugLacks = kNoSigCheck},

    // Host key and signature.
    {.scenario = "bad_signature",
     .outcome = Outcome::Aborted,
     .debugHas = "Signature verification failed"},
    {.scenario = "signature_other_type",
     .outcome = Outcome::Aborted,
     .debugHas = "Invalid signature type: ssh-rsa"},
    {.scenario = "host_key_other_type",
     .outcome = Outcome::Aborted,
     .debugHas = "Invalid key type: ssh-rsa"},
    {.scenario = "changed_host_key",
     .outcome = Outcome::Aborted,
     .debugHas = "Hostkey verification failed",
     .knownHost = KnownHost::OtherKeySameType},
    {.scenario = "changed_host_key",
     .outcome = Outcome::Aborted,
     .debugHas = "Hostkey verification failed",
     .knownHost = KnownHost::OtherKeyType},

    // Later protocol.
    {.scenario = "rekey_every_kilobyte",
     .outcome = Outcome::Success,
     .bound = 30s,
     .timeouts = with(&Timeouts::commandIdle, 10s)},
    {.scenario = "ignore_debug_unknown",
     .outcome = Outcome::Success,
     .debugHas = "unknown messageId: 192"},
    {.scenario = "banner_30k", .outcome = Outcome::Success, .debugHas = "HOSTILE-BANNER-START"},
    {.scenario = "password_change", .outcome = Outcome::Aborted},
    {.scenario = "channel_not_open", .outcome = Outcome::Success},
    // These calls send nothing on the channel (no standard input), so the server's window only
    // has to be kept without overflow; ending the call over it would be sound too.
    {.scenario = "window_overflow", .outcome = Outcome::Either},
    {.scenario = "exit_status_short", .outcome = Outcome::AnyError},
    {.scenario = "eof_without_close", .outcome = Outcome::Success},
    {.scenario = "keepalive_unanswered",
     .outcome = Outcome::Success,
     .bound = 40s,
     .timeouts = with(&Timeouts::commandIdle, 60s)},
    {.scenario = "stop_after_auth",
     .outcome = Outcome::ErrorText,
     .errorPrefix = "TimeoutError(",
     .bound = 8s,
     .timeouts = with(&Timeouts::channelReply, 2s)},

    // Integrity: a call ends in success only when the server said so.
    // A relayed genuine key exchange, the server's NEWKEYS dropped, a whole call injected in
    // clear text: refused before anything of it reaches the session.
    {.scenario = "injection_before_newkeys",
     .outcome = Outcome::Aborted,
     .debugHas = "Unexpected message 6 before the server's first SSH_MSG_NEWKEYS"},
    {.scenario = "reset_while_running",
     .outcome = Outcome::ErrorText,
     .errorPrefix = "ConnectionError(Connection reset by the server"},
    // An orderly close before any exit status or EOF: the call returns, and says so.
    {.scenario = "close_while_running",
     .outcome = Outcome::Success,
     .end = sshclock::CommandEnd::ConnectionLost},
    // The genuine EOF let through, then the stream cut: the call returns and says that only
    // the EOF came (serverConfirmedSuccess makes that an unknown outcome for every caller).
    {.scenario = "eof_then_fin", .outcome = Outcome::Success, .end = sshclock::CommandEnd::EofOnly},
    {.scenario = "mac_corrupt_while_running",
     .outcome = Outcome::ErrorText,
     .errorPrefix = "PacketError(MAC mismatch, expected: ["},
    {.scenario = "rekey_other_host_key",
     .outcome = Outcome::ErrorText,
     .errorPrefix =
         "HostKeyError(Host key changed in a key re-exchange: ssh-ed25519 key of 51 bytes)"},
    {.scenario = "rsa_sha2_512",
     .outcome = Outcome::Success,
     .end = sshclock::CommandEnd::ExitStatus},
    {.scenario = "rsa_sha1_under_sha2_512",
     .outcome = Outcome::Aborted,
     .debugHas = "Invalid signature type: ssh-rsa (negotiated rsa-sha2-512)"},
    // 3 GiB to a caller without an output sink: 1 MiB is kept, the rest counted. The RSS
    // bound leaves room for the row's own copy of some 300000 debug and trace lines and for
    // the sanitizer build's quarantine; keeping the output would take more than 3 GiB.
    {.scenario = "gigabytes_of_output",
     .outcome = Outcome::Success,
     .bound = 100s,
     .end = sshclock::CommandEnd::ExitStatus,
     .maxRssMiB = 1024},
    {.scenario = "control_characters", .outcome = Outcome::Success},
};

struct RowRun {
    std::optional<QString> error;
    RemoteCommandResult result;
    qint64 elapsedMs = 0;
    int passwordAsks = 0;
    QStringList debug, trace, log;
    QJsonObject server;
    QString serverStderr;
    QByteArray knownHostsBefore, knownHostsAfter;
};

QCoro::Task<std::optional<QString>> yieldPassword(int* asks) {
    ++*asks;
    co_return kPassword;
}

// A syntactically valid host key blob of the given type that no server here holds.
QByteArray foreignKeyBlob(const QByteArray& type) {
    auto str = [](const QByteArray& s) {
        QByteArray out(4, '\0');
        const auto n = static_cast<quint32>(s.size());
        out[0] = char(n >> 24), out[1] = char(n >> 16), out[2] = char(n >> 8), out[3] = char(n);
        return out + s;
    };
    if (type == "ssh-ed25519")
        return str(type) + str(QByteArray(32, '\x5a'));
    return str(type) + str(QByteArray("\x01\x00\x01", 3)) + str('\0' + QByteArray(256, '\x77'));
}

QCoro::Task<RowRun> runRow(const Row& row, const QString& dir) {
    RowRun run;
    const QString script =
        qEnvironmentVariable("SSHCLOCK_SOURCE_DIR") + "/tests/hostile/hostile_server.py";
    const QString recordPath = dir + "/record.json";
    const QString knownHosts = dir + "/known_hosts";

    QProcess server;
    server.setProgram("/usr/bin/python3");
    server.setArguments({script, QString::fromLatin1(row.scenario), recordPath});
    co_await qCoro(server).start();
    QByteArray portLine;
    while (!portLine.contains('\n')) {
        const QByteArray more = co_await qCoro(server).readLine(0, 10s);
        if (more.isEmpty())
            break;
        portLine += more;
    }
    bool portOk = false;
    const int port = portLine.trimmed().toInt(&portOk);
    if (!portOk) {
        run.error = "fixture: no port from the server: " + QString::fromUtf8(portLine) +
                    QString::fromUtf8(server.readAllStandardError());
        co_return run;
    }

    if (row.knownHost != KnownHost::Fresh) {
        const QByteArray type =
            row.knownHost == KnownHost::OtherKeySameType ? "ssh-ed25519" : "ssh-rsa";
        run.knownHostsBefore = "[127.0.0.1]:" + QByteArray::number(port) + " " + type + " " +
                               foreignKeyBlob(type).toBase64() + "\n";
        QFile f(knownHosts);
        f.open(QIODevice::WriteOnly);
        f.write(run.knownHostsBefore);
    }

    RemoteCommandOptions options;
    options.knownHostsPath = knownHosts;
    options.timeouts = row.timeouts;
    options.debug = true;
    options.trace = true;
    QTimer stall;
    stall.setSingleShot(true);
    stall.setTimerType(Qt::PreciseTimer);
    QObject::connect(&stall, &QTimer::timeout,
                     [&row] { QThread::msleep(std::uint64_t(row.stallFor.count())); });
    options.debugSink = [&run, &row, &stall](const QString& line) {
        run.debug << line;
        if (row.stallFor.count() > 0 && line.startsWith(QLatin1String("exec request accepted")))
            stall.start(row.stallAfterExec);
    };
    options.traceSink = [&run](const QString& line) { run.trace << line; };
    sshclock::setLogSink([&run](const QString& line) { run.log << line; });

    int* asks = &run.passwordAsks;
    sshclock::PasswordSource source = [asks] { return yieldPassword(asks); };
    QElapsedTimer timer;
    timer.start();
    try {
        run.result = co_await sshclock::runRemoteCommand("127.0.0.1", port, kUser, source, kCommand,
                                                         options);
    } catch (const sshclock::Error& e) {
        run.error = QString::fromStdString(e.text());
    } catch (const std::exception& e) {
        run.error = QStringLiteral("non-sshclock exception: ") + QString::fromUtf8(e.what());
    }
    run.elapsedMs = timer.elapsed();
    sshclock::setLogSink({});

    // The server exits once the client has closed its socket (or after 20 s of waiting).
    if (!co_await qCoro(server).waitForFinished(30s)) {
        server.kill();
        co_await qCoro(server).waitForFinished(5s);
    }
    run.serverStderr = QString::fromUtf8(server.readAllStandardError());
    QFile record(recordPath);
    if (record.open(QIODevice::ReadOnly))
        run.server = QJsonDocument::fromJson(record.readAll()).object();
    QFile kh(knownHosts);
    if (kh.open(QIODevice::ReadOnly))
        run.knownHostsAfter = kh.readAll();
    co_return run;
}

class HostileServer : public ::testing::TestWithParam<Row> {};

void expectRowOutcome(const Row& row) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const RowRun run = sshclock::testing::runTask(runRow(row, dir.path()));
    const QJsonObject& srv = run.server;
    const QString debugText = run.debug.join('\n');
    if (qEnvironmentVariableIsSet("SSHCLOCK_HOSTILE_VERBOSE"))
        std::cerr << row.scenario << " -> " << run.error.value_or("success").toStdString() << "\n  "
                  << run.debug.join("\n  ").toStdString() << "\n  "
                  << run.trace.join("\n  ").toStdString() << "\n";
    SCOPED_TRACE("client error: " + run.error.value_or("<none>").toStdString());
    SCOPED_TRACE("debug lines:\n" + debugText.right(3000).toStdString());
    SCOPED_TRACE("server record: " +
                 QJsonDocument(srv).toJson(QJsonDocument::Compact).left(3000).toStdString());

    // The fixture itself must have worked, or nothing below means anything.
    ASSERT_FALSE(srv.isEmpty()) << "no server record; server stderr: "
                                << run.serverStderr.toStdString();
    ASSERT_TRUE(srv["error"].isNull()) << srv["error"].toString().toStdString();

    switch (row.outcome) {
    case Outcome::Success:
        EXPECT_FALSE(run.error.has_value());
        break;
    case Outcome::Aborted:
        EXPECT_EQ(run.error.value_or("<success>"), kAborted);
        break;
    case Outcome::ErrorText:
        EXPECT_TRUE(run.error.value_or("").startsWith(QString::fromLatin1(row.errorPrefix)));
        break;
    case Outcome::AnyError:
        EXPECT_TRUE(run.error.has_value());
        break;
    case Outcome::Either:
        break;
    }
    if (row.debugHas) {
        EXPECT_TRUE(debugText.contains(QString::fromLatin1(row.debugHas)))
            << "no debug line holds: " << row.debugHas;
    }
    if (row.debugLacks) {
        EXPECT_FALSE(debugText.contains(QString::fromLatin1(row.debugLacks)))
            << "a debug line holds: " << row.debugLacks;
    }

    // Never hangs.
    EXPECT_LT(run.elapsedMs, std::chrono::milliseconds(row.bound).count());

    // What the server saw.
    if (!srv["server_closed_first"].toBool()) {
        EXPECT_TRUE(srv["client_closed"].toBool()) << "the client left the socket open";
    }
    EXPECT_FALSE(srv["auth_before_hostkey"].toBool())
        << "service request or user name sent before NEWKEYS";
    EXPECT_FALSE(srv["password_in_clear"].toBool());
    EXPECT_FALSE(srv["username_in_clear"].toBool());
    const QJsonObject checks = srv["checks"].toObject();
    for (auto it = checks.begin(); it != checks.end(); ++it) {
        EXPECT_TRUE(it.value().toBool()) << "server check failed: " << it.key().toStdString();
    }
    EXPECT_EQ(srv["protocol_mismatch_sent"].toBool(), row.protocolMismatch);

    // The password source is asked at most once, and never on a connection that did not get
    // past the host key.
    EXPECT_LE(run.passwordAsks, 1);
    if (srv["client_newkeys"].toInt() == 0) {
        EXPECT_EQ(run.passwordAsks, 0);
        EXPECT_TRUE(srv["userauth"].toArray().isEmpty());
    }

    EXPECT_TRUE(srv["client_framing_faults"].toArray().isEmpty())
        << "client packets with short padding or partial blocks";

    if (row.outcome == Outcome::Success && !run.error) {
        // The server's script ran to its end: every step it waited for arrived.
        EXPECT_TRUE(srv["script_completed"].toBool())
            << srv["script_stopped"].toString().toStdString();
        EXPECT_EQ(srv["exec"].toString(), kCommand);
        const QJsonArray auth = srv["userauth"].toArray();
        ASSERT_EQ(auth.size(), 1) << "the right password needs exactly one request";
        EXPECT_EQ(auth[0].toObject()["method"].toString(), "password");
        // Only the channel's own data, all of it: stray data for other channels is dropped.
        // A caller without a sink keeps the first 1 MiB and counts the rest.
        const auto dataSent = static_cast<quint64>(srv["data_sent"].toDouble());
        EXPECT_EQ(run.result.outputBytes, dataSent);
        EXPECT_EQ(quint64(run.result.output.size()),
                  std::min<quint64>(dataSent, sshclock::ssh::profile::kMaxCollectedOutput));
        EXPECT_TRUE(srv["wrong_channel"].toArray().isEmpty());
    }
    if (row.end && !run.error) {
        EXPECT_EQ(int(run.result.end), int(*row.end));
    }
    if (row.maxRssMiB) {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        EXPECT_LT(usage.ru_maxrss / 1024, row.maxRssMiB) << "peak RSS in MiB";
    }

    // No control character or line break from the server reaches a log line as such.
    for (const QStringList* lines : {&run.debug, &run.trace, &run.log}) {
        for (const QString& line : *lines) {
            for (const QChar c : line) {
                const bool control = c.unicode() < 0x20 ||
                                     (c.unicode() >= 0x7f && c.unicode() <= 0x9f) ||
                                     c.unicode() == 0x2028 || c.unicode() == 0x2029;
                EXPECT_FALSE(control)
                    << "control character " << int(c.unicode()) << " in: " << line.toStdString();
                if (control)
                    break;
            }
        }
    }

    if (row.knownHost != KnownHost::Fresh) {
        EXPECT_EQ(srv["client_newkeys"].toInt(), 0) << "NEWKEYS sent for a refused host key";
        EXPECT_EQ(run.knownHostsAfter, run.knownHostsBefore) << "the record was changed";
    }

    // No line of any kind, and no error text, holds the password.
    for (const QStringList* lines : {&run.debug, &run.trace, &run.log}) {
        for (const QString& line : *lines) {
            EXPECT_FALSE(line.contains(kPassword)) << "password in: " << line.toStdString();
        }
    }
    EXPECT_FALSE(run.error.value_or("").contains(kPassword));
    EXPECT_FALSE(run.debug.isEmpty());
    EXPECT_FALSE(run.trace.isEmpty());
}

TEST_P(HostileServer, EndsAsExpectedWithoutLeaking) {
    expectRowOutcome(GetParam());
}

// A server that sends one late line while the command runs and then freezes (a stopped
// sshd). The event loop is held up while the line arrives and the idle bound falls due, so the
// socket's wake and the bound come in one turn; the line moves the bound on, and the call
// waits again. The wait the bound ended must not be resumed by that turn's wake as well: under
// ASan that is a use-after-free that aborts the program, hence the many rounds. The call ends
// once, at the later bound.
TEST(HostileServerFreeze, ABoundAndAWakeInOneTurnEndTheWaitOnce) {
    Row row{.scenario = "freeze_while_running",
            .outcome = Outcome::ErrorText,
            .errorPrefix = "TimeoutError(No answer from the server while running",
            .bound = 8s};
    row.timeouts.commandIdle = 200ms;
    row.stallAfterExec = 150ms;
    row.stallFor = 100ms;
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        expectRowOutcome(row);
    }
}

std::string rowName(const ::testing::TestParamInfo<Row>& info) {
    std::string name = info.param.scenario;
    if (info.param.knownHost == KnownHost::OtherKeySameType)
        name += "_same_type";
    else if (info.param.knownHost == KnownHost::OtherKeyType)
        name += "_other_type";
    return name;
}

INSTANTIATE_TEST_SUITE_P(Table, HostileServer, ::testing::ValuesIn(kRows), rowName);

} // namespace
