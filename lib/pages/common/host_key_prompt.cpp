/*
 * Turns SSH failures and newly recorded host keys into text for the screens, and holds the state
 * behind the changed-key dialog. offer() picks a changed host key out of a failure and stores its
 * details in _change; the getters derive what the dialog shows from that one optional, so the
 * prompt is open exactly while it holds a value. dismiss() and forget() both empty it, and
 * forget() then has the store trust the presented key.
 */
#include "host_key_prompt.h"

#include "failure_explanation.h"
#include "fingerprint.h"

namespace sshclock {

namespace {

QString keyText(const std::string& type, const std::string& fingerprint) {
    return QString::fromStdString(ssh::keyTypeLabel(type) + " " + fingerprint);
}

} // namespace

QString failureExplanation(std::exception_ptr failure) {
    return QString::fromStdString(explainFailure(failure));
}

QString learntKeyLines(std::uint64_t mark, const QString& host, qint64 port) {
    QStringList lines;
    for (const ssh::LearntHostKey& key : ssh::KnownHostsStore::learntSince(mark)) {
        // Host and port must both match, and the host compares case-sensitively: a key recorded
        // for port 2222 gives no line when port 22 is asked about.
        if (QString::fromStdString(key.host) != host || key.port != port)
            continue;
        lines << QStringLiteral("已记录服务器主机密钥 ") + keyText(key.keyType, key.fingerprint);
    }
    return lines.join(QLatin1Char('\n'));
}

QString joinLines(std::initializer_list<QString> lines) {
    QStringList kept;
    for (const QString& line : lines)
        if (!line.isEmpty())
            kept << line;
    return kept.join(QLatin1Char('\n'));
}

QString HostKeyPrompt::host() const {
    return _change ? QString::fromStdString(_change->host) : QString();
}

QString HostKeyPrompt::recordedKey() const {
    return _change ? keyText(_change->recordedType, _change->recordedFingerprint) : QString();
}

QString HostKeyPrompt::presentedKey() const {
    return _change ? keyText(_change->presentedType, _change->presentedFingerprint) : QString();
}

QString HostKeyPrompt::knownHostsFile() const {
    return _change ? QString::fromStdString(_change->knownHostsFile) : QString();
}

QString HostKeyPrompt::warning() const {
    if (!_change)
        return {};
    // Port 22 shows the bare host; any other port uses the bracketed form, so host "box" on port
    // 2222 reads "[box]:2222".
    const QString where = QString::fromStdString(
        _change->port == 22 ? _change->host
                            : "[" + _change->host + "]:" + std::to_string(_change->port));
    return QStringLiteral("服务器 %1 出示的主机密钥与上次记录的不同。可能有人正在拦截这个连接"
                          "（中间人攻击）；除非服务器重装过或管理员有意更换了密钥，否则不要继续。"
                          "旧密钥记录在 %2 第 %3 行。")
        .arg(where, knownHostsFile())
        .arg(line());
}

bool HostKeyPrompt::offer(std::exception_ptr failure) {
    if (!failure)
        return false;
    try {
        // An exception_ptr reveals its type only when rethrown. Any other type ends in the empty
        // handler, which leaves a prompt that is already open as it was.
        std::rethrow_exception(failure);
    } catch (const ssh::HostKeyChangedError& e) {
        _change = e.change();
        emit changed();
        return true;
    } catch (...) {
    }
    return false;
}

void HostKeyPrompt::dismiss() {
    if (!_change)
        return;
    _change.reset();
    emit changed();
}

QCoro::Task<ssh::ForgetResult> HostKeyPrompt::forget() {
    if (!_change)
        co_return ssh::ForgetResult{false, "no changed host key to remove", {}};
    // Copied into the coroutine's frame before the reset, because the store still needs the
    // details once _change is empty. The prompt thus closes before the store's work is done.
    const ssh::HostKeyChange change = *_change;
    _change.reset();
    emit changed();
    ssh::KnownHostsStore store(QString::fromStdString(change.knownHostsFile));
    co_return co_await store.trustHostKey(QString::fromStdString(change.host), change.port,
                                          change.presentedKey);
}

} // namespace sshclock
