/*
 * Maps an error's kind and cause to a Chinese sentence through one constant table, and works out a
 * cause from what a failed remote command printed. The two halves meet in Cause:
 * causeOfCommandFailure picks the value, an Error can carry it, and explainFailure unpacks that
 * Error and hands kind and cause to explain, which searches the table. Nothing here changes state,
 * and a failure without a matching row gives an empty string, not an error.
 */
#include "failure_explanation.h"

#include <array>

namespace sshclock {

namespace {

using enum Cause;

// The kind strings are compared with Error::kind(), which for classes made by SSHCLOCK_ERROR_KIND
// is the class name itself, so renaming such a class without its rows silently loses the
// sentences. Lookup compares whole kind and cause pairs; if a pair appeared twice, the earlier row
// would win. HostKeyError and SudoError have no Unspecified row, so a cause that no row lists
// gives them an empty sentence.
constexpr std::array kRows{
    // Reaching the server.
    ExplanationRow{"SocketException", ConnectionRefused,
                   "服务器拒绝了连接：这个端口上没有 SSH 服务。请检查端口号，并确认服务器上的 SSH "
                   "服务已启动。"},
    ExplanationRow{"SocketException", NameNotResolved,
                   "找不到这个服务器名称。请检查服务器地址的拼写，或改填服务器的 IP 地址。"},
    ExplanationRow{"SocketException", HostUnreachable,
                   "无法到达服务器：网络不通或连接超时。请检查服务器地址、网络连接和防火墙。"},
    ExplanationRow{"SocketException", Unspecified,
                   "无法连接到服务器。请检查服务器地址和端口号，以及网络连接。"},
    // Before authentication: the text is always the same, the cause tells them apart.
    ExplanationRow{"AuthenticationAbortedError", HostKeyChanged,
                   "服务器的主机密钥与上次记录的不同：可能有人在拦截连接，也可能是服务器重装过或"
                   "更换了密钥。请先向服务器管理员确认，再删除旧密钥并重新连接。"},
    ExplanationRow{"AuthenticationAbortedError", HostKeyRefused,
                   "服务器的主机密钥无法核对（已被吊销，或 known_hosts 文件无法读取、写入或有损坏"
                   "的记录），连接已中止。请检查 known_hosts 文件。"},
    ExplanationRow{"AuthenticationAbortedError", NoCommonAlgorithm,
                   "无法与服务器协商加密方式：双方没有共同支持的算法。请让管理员在服务器上启用常用"
                   "的 SSH 算法。"},
    ExplanationRow{"AuthenticationAbortedError", ServerClosed,
                   "服务器在登录前关闭了连接。服务器可能限制了连接来源或连接数，请稍后再试或联系"
                   "管理员。"},
    ExplanationRow{"AuthenticationAbortedError", ServerSilent,
                   "服务器接受了连接，但一直没有发出 SSH 问候：这个端口上的程序可能不是 SSH 服务，"
                   "或服务器上的 SSH 服务卡住了。请检查端口号，或请管理员检查 SSH 服务。"},
    ExplanationRow{"AuthenticationAbortedError", TimedOut,
                   "服务器在登录前长时间没有响应。请检查网络，稍后再试。"},
    ExplanationRow{"AuthenticationAbortedError", ConnectionLost,
                   "连接在登录前中断。请检查网络，稍后再试。"},
    ExplanationRow{"AuthenticationAbortedError", Unspecified,
                   "连接在登录前中断。请检查服务器地址、端口和网络，稍后再试。"},
    ExplanationRow{
        "HostKeyError", HostNameInvalid,
        "服务器地址前后有空格或含有地址中不能有的字符，无法记录它的主机密钥，连接已中止。"
        "请在 SSH 设置页面改正服务器地址。"},
    ExplanationRow{"HostKeyError", KnownHostsLocked,
                   "known_hosts 文件正被另一个程序锁定，无法核对主机密钥，连接已中止。请关闭同时"
                   "运行的另一个 sshclock 或 ssh 程序后再试。"},
    ExplanationRow{"HostKeyError", HostKeyRefused,
                   "服务器的主机密钥无法保存到 known_hosts 文件（磁盘已满、只读，或该路径不是普通"
                   "文件），连接已中止。请检查磁盘空间和该文件。"},
    // Login and the command.
    ExplanationRow{"AuthenticationFailedError", Unspecified,
                   "服务器拒绝登录：用户名或密码不对。请在 SSH 设置页面检查用户名和密码。"},
    ExplanationRow{
        "AuthenticationFailedError", KeysRefused,
        "服务器拒绝登录：它不接受所给的密钥（密钥文件或 SSH 代理中的密钥），也没有可用的"
        "正确密码。请在 SSH 设置页面检查用户名、登录方式和密钥文件，并确认公钥已加入服务器"
        "上该用户的 authorized_keys。"},
    ExplanationRow{"KeyFileError", Unspecified,
                   "无法使用密钥文件：文件不存在、无法读取、格式不支持，或其他用户也能访问它"
                   "（请用 chmod 600 设置权限）。没有连接服务器。请在 SSH 设置页面检查密钥文件。"},
    ExplanationRow{"ChannelOpenError", Unspecified,
                   "服务器不允许打开会话，命令没有运行。请联系服务器管理员。"},
    ExplanationRow{"CommandRefusedError", Unspecified,
                   "服务器拒绝执行命令，命令没有运行。请联系服务器管理员。"},
    ExplanationRow{"TimeoutError", Unspecified,
                   "服务器长时间没有响应，操作已中止。请检查网络后再试；服务器时间是否已改变，请"
                   "在服务器上确认。"},
    ExplanationRow{"ConnectionStateError", Unspecified,
                   "服务器关闭了连接，命令没有完成。请稍后再试。"},
    // What the clock-setting command answered. Not permitted and a rejected text read the
    // same whichever call met them (the picked-time sync's date, the probe's set).
    ExplanationRow{"", NotPermitted,
                   "登录用户无权设置服务器时间，时间没有改变。请用 root 或有权限的用户登录。"},
    ExplanationRow{"", DateRejected, "服务器上的 date 命令不接受这个时间文本，时间没有改变。"},
    ExplanationRow{"RemoteCommandError", Unspecified,
                   "服务器上的 date 命令失败，时间没有改变。原因见服务器的回答。"},
    // sudo's refusals (a login other than root). The notice already says which refusal it
    // was and what the server printed; the line says what to do about it.
    ExplanationRow{"SudoError", SudoNotAllowed,
                   "该用户不能用 sudo 设置时间，时间没有改变。请管理员在 sudoers 中允许该用户，"
                   "或改用 root 登录。"},
    ExplanationRow{"SudoError", SudoPasswordRefused,
                   "sudo 不接受这个密码，时间没有改变。请确认该用户的 sudo 密码就是登录密码。"},
    ExplanationRow{"SudoError", SudoPasswordMissing,
                   "sudo 需要该用户的密码，但没有提供密码，时间没有改变。用密钥登录时，请为该服务器"
                   "保存该用户的密码，或请管理员为该用户设置 NOPASSWD。"},
    ExplanationRow{"SudoError", SudoNeedsTerminal,
                   "服务器上的 sudo 要求终端（requiretty），这里无法使用。请管理员为该用户取消 "
                   "requiretty。"},
    ExplanationRow{"SudoError", SudoNotInstalled,
                   "服务器上没有安装 sudo，时间没有改变。请安装 sudo，或改用 root 登录。"},
    // "同步为本机当前时间" and the server clock card.
    ExplanationRow{"ClockSetError", Unspecified,
                   "服务器上设置时间的命令失败，时间没有改变。原因见服务器的回答。"},
    ExplanationRow{"ClockNotSetError", Unspecified,
                   "设置命令已执行，但读回的服务器时间与设置的不符：服务器上可能有别的程序（如自动"
                   "对时）改回了时间。请检查服务器的对时服务后再试。"},
    ExplanationRow{"ClockReadError", Unspecified,
                   "无法读取服务器时间：服务器的回答不是可识别的时间。请确认服务器上有可用的 date "
                   "命令。"},
    // The integrity work's error for a command whose end was not seen (an exit signal, or the
    // connection lost before the channel's end).
    ExplanationRow{
        "OutcomeUnknownError", OutcomeUnknown,
        "设置时间的命令已发出，但没有得到确定的结果（连接中断、超时或命令没有按原样运行），"
        "无法确定服务器时间是否已改变。请重新读取服务器时间确认。"},
    ExplanationRow{"OutcomeUnknownError", Unspecified,
                   "命令没有正常结束（连接中断或被信号终止），无法确定服务器时间是否已设置。请重新"
                   "读取或设置服务器时间。"},
    // Any kind.
    ExplanationRow{"", OutcomeUnknown,
                   "连接在命令结束前中断，无法确定服务器时间是否已设置。请重新读取或设置服务器"
                   "时间。"},
    ExplanationRow{"", ConnectionLost,
                   "连接在命令结束前中断，命令可能没有完成。请检查网络后再试。"},
};

// Case-sensitive and blind to position, so a program name or path printed before the message does
// not matter.
bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

} // namespace

// The span stays valid for the whole run, because the table and the literals it points to have
// static storage.
std::span<const ExplanationRow> explanationRows() {
    return kRows;
}

// Three passes, from the narrowest match to the widest. "SocketException" with TimedOut has no row
// of its own and no shared row, so it ends at the general SocketException sentence.
std::string explain(std::string_view kind, Cause cause) {
    for (const ExplanationRow& row : kRows)
        if (row.kind == kind && row.cause == cause)
            return std::string(row.text);
    // Shared rows come before the kind's general row: "RemoteCommandError" with NotPermitted gets
    // the sentence about missing rights. With the last two passes swapped, the RemoteCommandError
    // row for Unspecified would hide it.
    if (cause != Cause::Unspecified)
        for (const ExplanationRow& row : kRows)
            if (row.kind.empty() && row.cause == cause)
                return std::string(row.text);
    for (const ExplanationRow& row : kRows)
        if (row.kind == kind && row.cause == Cause::Unspecified)
            return std::string(row.text);
    return {};
}

std::string explainFailure(std::exception_ptr failure) {
    // std::rethrow_exception must not be given a null pointer, so no failure is answered here with
    // no sentence.
    if (!failure)
        return {};
    try {
        std::rethrow_exception(failure);
    } catch (const Error& e) {
        // Catching the base class is enough for each declared kind, since kind and cause are
        // stored in Error itself.
        return explain(e.kind(), e.cause());
    } catch (...) {
        // Other exceptions carry neither kind nor cause, so there is nothing to look up.
        return {};
    }
}

// The first matching text decides, so the order of the tests is part of the result. The exit
// status counts only in the test for a missing sudo; the other tests go by the output alone.
Cause causeOfCommandFailure(int exitStatus, std::string_view output) {
    // sudo's messages first: they come before anything `date` could print.
    if (contains(output, "is not in the sudoers file") ||
        contains(output, "is not allowed to run") || contains(output, "is not allowed to execute"))
        return Cause::SudoNotAllowed;
    // Tested before the missing password: after a wrong password sudo may ask again, find its
    // input at an end and also print "no password was provided". The refusal is the real reason
    // then.
    if (contains(output, "incorrect password attempt") || contains(output, "Sorry, try again"))
        return Cause::SudoPasswordRefused;
    if (contains(output, "no password was provided") || contains(output, "a password is required"))
        return Cause::SudoPasswordMissing;
    // Output that holds both "a password is required" and "a terminal is required" does not get
    // here; the test above has already classed it as a missing password.
    if (contains(output, "must have a tty") || contains(output, "a terminal is required"))
        return Cause::SudoNeedsTerminal;
    // A shell gives 127 for any command it cannot find, so the output must also name sudo. Status
    // 127 with "date: not found" stays Unspecified.
    if (exitStatus == 127 && contains(output, "sudo"))
        return Cause::SudoNotInstalled;
    // From here on the texts are those of the command itself: this one is the system's wording for
    // EPERM, which date prints when it may not set the clock.
    if (contains(output, "Operation not permitted"))
        return Cause::NotPermitted;
    if (contains(output, "invalid date"))
        return Cause::DateRejected;
    // Unknown or empty output names no cause, which lets explain fall back to the general row of
    // the error's kind.
    return Cause::Unspecified;
}

} // namespace sshclock
