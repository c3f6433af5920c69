/*
 * Turns a caught exception into display text by rethrowing it to learn its type; the pointer must
 * not be null.
 */
#include "failure_text.h"

namespace sshclock {

QString failureText(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return failureText(e);
    } catch (...) {
        return QStringLiteral("未知错误");
    }
}

QString failureText(const std::exception& failure) {
    return QString::fromUtf8(failure.what());
}

} // namespace sshclock
