#include "password_line.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <QCoroSignal>
#include <QObject>
#include <QSocketNotifier>

#include "error.h"

namespace sshclock::tools {

namespace {

// Relays "stdin is readable" as a signal without arguments. Awaiting QSocketNotifier::activated
// itself would hand its QPrivateSignal tag through as a reference to null (undefined
// behaviour that UBSan reports).
class Readable : public QObject {
    Q_OBJECT
public:
    explicit Readable(QSocketNotifier* notifier) {
        connect(notifier, &QSocketNotifier::activated, this, &Readable::ready);
    }
Q_SIGNALS:
    void ready();
};

bool stdinClosed = false;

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
    std::string line;
    bool gotAny = false;
    // Reads on fd 0 must not block: a terminal or pipe without data answers EAGAIN instead.
    // The flag belongs to a file description that the shell shares, so it is put back.
    const int flags = ::fcntl(STDIN_FILENO, F_GETFL);
    if (flags >= 0)
        ::fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK);
    QSocketNotifier notifier(STDIN_FILENO, QSocketNotifier::Read);
    Readable readable(&notifier);
    for (;;) {
        char c;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n == 1) {
            gotAny = true;
            if (c == '\n')
                break;
            line += c;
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
        ::fcntl(STDIN_FILENO, F_SETFL, flags);
    if (!gotAny)
        co_return std::nullopt;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    QString password = QString::fromUtf8(line.data(), qsizetype(line.size()));
    OPENSSL_cleanse(line.data(), line.size());
    co_return password;
}

} // namespace sshclock::tools

#include "password_line.moc"
