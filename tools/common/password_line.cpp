#include "password_line.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <QCoroSignal>
#include <QObject>
#include <QSocketNotifier>

#include "bytes.h"
#include "error.h"

namespace sshclock::tools {

namespace {

// Relays "the descriptor is readable" as a signal without arguments. Awaiting
// QSocketNotifier::activated itself would hand its QPrivateSignal tag through as a reference
// to null (undefined behaviour that UBSan reports).
class Readable : public QObject {
    Q_OBJECT
public:
    explicit Readable(QSocketNotifier* notifier) {
        connect(notifier, &QSocketNotifier::activated, this, &Readable::ready);
    }
Q_SIGNALS:
    void ready();
};

// Set by guardStandardInput(): fd 0 was closed, so it is never read.
bool stdinClosed = false;

// One line from `fd` without its line end, in wiped memory; nothing at end of input. The
// reads do not block (a terminal or pipe without data answers EAGAIN), so the wait is on the
// event loop; the descriptor's flags are put back (the shell shares the file description).
QCoro::Task<std::optional<ssh::SecretBytes>> readLine(int fd) {
    ssh::SecretBytes line;
    bool gotAny = false;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    QSocketNotifier notifier(fd, QSocketNotifier::Read);
    Readable readable(&notifier);
    for (;;) {
        char c;
        const ssize_t n = ::read(fd, &c, 1);
        if (n == 1) {
            gotAny = true;
            if (c == '\n')
                break;
            line.push_back(std::uint8_t(c));
            continue;
        }
        if (n == 0)
            break;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            co_await qCoro(&readable, &Readable::ready);
            continue;
        }
        if (errno != EINTR)
            break;
    }
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags);
    if (!gotAny)
        co_return std::nullopt;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    co_return line;
}

std::optional<QString> textOf(const std::optional<ssh::SecretBytes>& bytes) {
    if (!bytes)
        return std::nullopt;
    return QString::fromUtf8(reinterpret_cast<const char*>(bytes->data()),
                             qsizetype(bytes->size()));
}

// --- the terminal while echo is off ------------------------------------------------------
// Plain globals: the signal handler reads them. One prompt at a time.

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kStoppingSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};
constexpr int kSignalCount = 7;

int gTtyFd = -1;
termios gSaved{};
termios gQuiet{};
volatile std::sig_atomic_t gQuietOn = 0;
struct sigaction gOldActions[kSignalCount];

int signalAt(int i) {
    return i < 4 ? kEndingSignals[i] : kStoppingSignals[i - 4];
}

void restoreTerminal() {
    if (gQuietOn) {
        ::tcsetattr(gTtyFd, TCSAFLUSH, &gSaved);
        gQuietOn = 0;
    }
}

extern "C" void onSignalDuringPrompt(int sig) {
    const int savedErrno = errno;
    const bool wasQuiet = gQuietOn != 0;
    restoreTerminal();
    bool stopping = false;
    for (int s : kStoppingSignals)
        stopping |= s == sig;
    // Let the signal do what it would have done without us: the default action, at once.
    struct sigaction ours {};
    ::sigaction(sig, nullptr, &ours);
    ::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    // Only a stop comes back here (after SIGCONT): catch it again, echo off again.
    if (stopping) {
        ::sigaction(sig, &ours, nullptr);
        if (wasQuiet && ::tcsetattr(gTtyFd, TCSAFLUSH, &gQuiet) == 0)
            gQuietOn = 1;
    }
    errno = savedErrno;
}

extern "C" void restoreTerminalAtExit() {
    restoreTerminal();
}

// Echo off on the terminal for the guard's life; every way out of it puts it back.
class QuietTerminal {
public:
    explicit QuietTerminal(int fd) {
        if (::tcgetattr(fd, &gSaved) != 0)
            return;
        static const bool atExit = std::atexit(restoreTerminalAtExit) == 0;
        (void)atExit;
        gTtyFd = fd;
        gQuiet = gSaved;
        gQuiet.c_lflag &= tcflag_t(~(ECHO | ECHONL));
        struct sigaction sa {};
        sa.sa_handler = onSignalDuringPrompt;
        sigemptyset(&sa.sa_mask);
        for (int i = 0; i < kSignalCount; ++i)
            ::sigaction(signalAt(i), &sa, &gOldActions[i]);
        if (::tcsetattr(fd, TCSAFLUSH, &gQuiet) == 0)
            gQuietOn = 1;
        _active = true;
    }
    ~QuietTerminal() {
        if (!_active)
            return;
        restoreTerminal();
        for (int i = 0; i < kSignalCount; ++i)
            ::sigaction(signalAt(i), &gOldActions[i], nullptr);
    }
    QuietTerminal(const QuietTerminal&) = delete;
    QuietTerminal& operator=(const QuietTerminal&) = delete;

private:
    bool _active = false;
};

void writeAll(int fd, const QByteArray& bytes) {
    const char* p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, std::size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        p += n;
        left -= n;
    }
}

} // namespace

void guardStandardInput() {
    if (::fcntl(STDIN_FILENO, F_GETFD) != -1 || errno != EBADF)
        return;
    stdinClosed = true;
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && fd != STDIN_FILENO) {
        ::dup2(fd, STDIN_FILENO);
        ::close(fd);
    }
}

bool standardInputWasClosed() {
    return stdinClosed;
}

QString failureLine(const std::exception& e, bool passwordMissing) {
    const auto* error = dynamic_cast<const Error*>(&e);
    if (passwordMissing && error && error->kind() == "AuthenticationFailedError")
        return QString::fromStdString(
            Error("NoPasswordError", std::string("no password: standard input ") +
                                         (stdinClosed ? "is closed" : "held no password line") +
                                         ", and the server accepted no login without one")
                .text());
    return QString::fromUtf8(e.what());
}

QCoro::Task<std::optional<QString>> readPasswordLine() {
    if (stdinClosed)
        co_return std::nullopt;
    const std::optional<ssh::SecretBytes> line = co_await readLine(STDIN_FILENO);
    co_return textOf(line);
}

QCoro::Task<std::optional<QString>> promptSecret(QString prompt) {
    if (stdinClosed)
        co_return std::nullopt;
    if (!::isatty(STDIN_FILENO)) {
        const std::optional<ssh::SecretBytes> line = co_await readLine(STDIN_FILENO);
        co_return textOf(line);
    }
    int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    const bool ownFd = fd >= 0;
    if (!ownFd)
        fd = STDIN_FILENO;
    std::optional<ssh::SecretBytes> line;
    {
        QuietTerminal quiet(fd);
        writeAll(fd, prompt.toUtf8());
        line = co_await readLine(fd);
        // The line end the user typed was not echoed.
        writeAll(fd, QByteArrayLiteral("\n"));
    }
    if (ownFd)
        ::close(fd);
    co_return textOf(line);
}

} // namespace sshclock::tools

#include "password_line.moc"
