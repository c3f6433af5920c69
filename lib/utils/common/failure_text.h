#pragma once

// The text a caught failure shows after a notice's or a log line's prefix: our own errors in
// their "Kind(message)" form (what() of an Error is that form), any other exception as it
// describes itself, read as UTF-8, and anything that is no exception as "未知错误".

#include <exception>

#include <QString>

namespace sshclock {

QString failureText(std::exception_ptr failure);
QString failureText(const std::exception& failure);

} // namespace sshclock
