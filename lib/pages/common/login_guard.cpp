#include "login_guard.h"

#include <QCryptographicHash>
#include <QHash>

#include "int_reader.h"
#include "ssh_errors.h"

namespace sshclock::loginGuard {

namespace {

// Each held digest with the refusal that holds it.
QHash<QByteArray, std::exception_ptr>& refused() {
    static QHash<QByteArray, std::exception_ptr> digests;
    return digests;
}

QByteArray digestOf(const SSHConfig& config) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Each field with its length first: no two settings give the same input.
    // The port as a number where it is one: "22" and "022" are the same server.
    const auto number = tryParseInteger(config.port);
    const QString port = number ? QString::number(*number) : config.port;
    for (const QString* field : {&config.host, &port, &config.username, &config.password}) {
        const QByteArray bytes = field->toUtf8();
        const quint32 size = quint32(bytes.size());
        hash.addData(QByteArrayView(reinterpret_cast<const char*>(&size), sizeof size));
        hash.addData(bytes);
    }
    return hash.result();
}

} // namespace

bool isRefusal(std::exception_ptr failure) {
    if (!failure)
        return false;
    try {
        std::rethrow_exception(failure);
    } catch (const ssh::AuthenticationFailedError&) {
        return true;
    } catch (...) {
        return false;
    }
}

void noteOutcome(const SSHConfig& config, std::exception_ptr failure) {
    if (!failure)
        refused().remove(digestOf(config));
    else if (isRefusal(failure))
        refused().insert(digestOf(config), failure);
}

bool mayLogInUnasked(const SSHConfig& config) {
    return !refused().contains(digestOf(config));
}

std::exception_ptr heldRefusal(const SSHConfig& config) {
    return refused().value(digestOf(config));
}

void lift() {
    refused().clear();
}

void lift(const SSHConfig& config) {
    refused().remove(digestOf(config));
}

} // namespace sshclock::loginGuard
