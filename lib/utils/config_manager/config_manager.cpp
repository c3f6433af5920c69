#include "config_manager.h"

#include <coroutine>
#include <deque>
#include <filesystem>
#include <memory>
#include <system_error>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QSaveFile>
#include <QStringDecoder>
#include <QTimer>

#include <QCoroSignal>
#include <qt6keychain/keychain.h>

#include "log.h"

namespace sshclock {

const QString ConfigManager::kConfigFileName = QStringLiteral("ssh_config.json");
const QString ConfigManager::kKeychainService = QStringLiteral("sshclock");
const QString ConfigManager::kKeychainKey = QStringLiteral("ssh_password");

namespace {

// ---------------------------------------------------------------------------------------
// Serialising loads and saves.
//
// A save is two writes (credential store, then file) with a wait in between, and a load is
// two reads with a wait in between. Interleaved, a load could pair the old file with the new
// password, or two saves could leave one's password beside the other's file. Every load and
// save therefore holds this lock for its whole run. It lives on the event loop: a waiter is a
// suspended coroutine in a FIFO queue, and unlocking hands the lock straight to the first
// waiter (resumed from the event loop, not from inside the unlocker's frame), so overlapping
// operations run one after another in the order they were started.
class AsyncMutex {
public:
    class Guard {
    public:
        explicit Guard(AsyncMutex* mutex) : _mutex(mutex) {}
        Guard(Guard&& other) noexcept : _mutex(std::exchange(other._mutex, nullptr)) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (_mutex)
                _mutex->unlock();
        }

    private:
        AsyncMutex* _mutex;
    };

    class LockAwaiter {
    public:
        explicit LockAwaiter(AsyncMutex& mutex) : _mutex(mutex) {}
        bool await_ready() noexcept {
            if (_mutex._locked)
                return false;
            _mutex._locked = true;
            return true;
        }
        void await_suspend(std::coroutine_handle<> waiter) { _mutex._waiters.push_back(waiter); }
        Guard await_resume() noexcept { return Guard(&_mutex); }

    private:
        AsyncMutex& _mutex;
    };

    LockAwaiter lock() { return LockAwaiter(*this); }

private:
    void unlock() {
        if (_waiters.empty()) {
            _locked = false;
            return;
        }
        // The lock stays taken: it passes to the first waiter.
        const std::coroutine_handle<> next = _waiters.front();
        _waiters.pop_front();
        QTimer::singleShot(0, [next] { next.resume(); });
    }

    bool _locked = false;
    std::deque<std::coroutine_handle<>> _waiters;
};

AsyncMutex& storeMutex() {
    static AsyncMutex mutex;
    return mutex;
}

// ---------------------------------------------------------------------------------------
// The settings file's text.

void appendJsonString(QString& out, const QString& text) {
    static const char kHex[] = "0123456789abcdef";
    auto appendEscape = [&out](char16_t unit) {
        out += u"\\u";
        for (int shift = 12; shift >= 0; shift -= 4)
            out += QLatin1Char(kHex[(unit >> shift) & 0xf]);
    };
    out += u'"';
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = text[i].unicode();
        switch (c) {
        case u'"':
            out += u"\\\"";
            break;
        case u'\\':
            out += u"\\\\";
            break;
        case u'\b':
            out += u"\\b";
            break;
        case u'\f':
            out += u"\\f";
            break;
        case u'\n':
            out += u"\\n";
            break;
        case u'\r':
            out += u"\\r";
            break;
        case u'\t':
            out += u"\\t";
            break;
        default:
            if (c < 0x20) {
                appendEscape(c);
            } else if (c == 0xFEFF && i == 0) {
                // Qt's JSON reader drops a byte-order mark that opens a string with no
                // escapes in it; escaped, it reads back.
                appendEscape(c);
            } else if (QChar::isHighSurrogate(c) && i + 1 < n &&
                       QChar::isLowSurrogate(text[i + 1].unicode())) {
                out += text[i];
                out += text[i + 1];
                ++i;
            } else if (QChar::isSurrogate(c)) {
                // A lone surrogate has no UTF-8 form; escaped, the file stays valid UTF-8.
                appendEscape(c);
            } else {
                out += QChar(c);
            }
        }
    }
    out += u'"';
}

QString jsonTypeName(const QJsonValue& value) {
    switch (value.type()) {
    case QJsonValue::Bool:
        return QStringLiteral("a boolean");
    case QJsonValue::Double:
        return QStringLiteral("a number");
    case QJsonValue::Array:
        return QStringLiteral("an array");
    case QJsonValue::Object:
        return QStringLiteral("an object");
    default:
        return QStringLiteral("not a string");
    }
}

QString memberText(const QJsonObject& json, const QString& name, const QString& fallback) {
    const QJsonValue value = json.value(name);
    if (value.isUndefined() || value.isNull())
        return fallback;
    if (value.isString())
        return value.toString();
    // Names the member and its type only: the value itself stays out of the log.
    throw FormatException(QStringLiteral("member \"%1\" is %2, not a string")
                              .arg(name, jsonTypeName(value))
                              .toStdString());
}

// ---------------------------------------------------------------------------------------
// File access.

std::filesystem::path nativePath(const QString& path) {
#ifdef Q_OS_WIN
    return std::filesystem::path(path.toStdWString());
#else
    return std::filesystem::path(QFile::encodeName(path).toStdString());
#endif
}

// True when something is at the path, false when nothing is; throws when the file system
// cannot tell (a directory on the way that may not be searched, for one).
bool fileExists(const QString& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(nativePath(path), ec);
    if (status.type() == std::filesystem::file_type::not_found)
        return false;
    if (ec)
        throw FileSystemException(ec.message());
    return true;
}

QByteArray readWholeFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw FileSystemException(file.errorString().toStdString());
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw FileSystemException(file.errorString().toStdString());
    return bytes;
}

// Writes aside and renames over the old file, so the file holds either the old record or
// the new one, never a part of either.
void writeWholeFileAtomically(const QString& path, const QByteArray& bytes) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw FileSystemException(file.errorString().toStdString());
    if (file.write(bytes) != bytes.size())
        throw FileSystemException(file.errorString().toStdString());
    if (!file.commit())
        throw FileSystemException(file.errorString().toStdString());
}

// ---------------------------------------------------------------------------------------
// The credential store entry.

struct KeychainOutcome {
    QKeychain::Error error = QKeychain::NoError;
    QString errorString;
    QString text;
};

QString describe(const KeychainOutcome& outcome) {
    if (!outcome.errorString.isEmpty())
        return outcome.errorString;
    return QStringLiteral("credential store error %1").arg(int(outcome.error));
}

// Runs one job to its end. The job deletes itself after it has finished; what it found is
// copied out first, in a slot that runs before the awaiting coroutine is resumed.
QCoro::Task<KeychainOutcome> runJob(QKeychain::Job* job, bool wantText) {
    auto outcome = std::make_shared<KeychainOutcome>();
    auto done = std::make_shared<bool>(false);
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->setKey(ConfigManager::kKeychainKey);
    QObject::connect(job, &QKeychain::Job::finished, job, [outcome, done, wantText](auto* j) {
        outcome->error = j->error();
        outcome->errorString = j->errorString();
        if (wantText && j->error() == QKeychain::NoError)
            outcome->text = static_cast<QKeychain::ReadPasswordJob*>(j)->textData();
        *done = true;
    });
    job->start();
    if (!*done)
        co_await qCoro(job, &QKeychain::Job::finished);
    co_return *outcome;
}

QCoro::Task<KeychainOutcome> readEntryOutcome() {
    co_return co_await runJob(new QKeychain::ReadPasswordJob(ConfigManager::kKeychainService),
                              true);
}

// The entry's text, or nothing when the store has no such entry.
QCoro::Task<std::optional<QString>> readPasswordEntry() {
    const KeychainOutcome outcome = co_await readEntryOutcome();
    if (outcome.error == QKeychain::NoError)
        co_return outcome.text;
    if (outcome.error == QKeychain::EntryNotFound)
        co_return std::nullopt;
    throw KeychainException(describe(outcome).toStdString());
}

QCoro::Task<void> writePasswordEntry(QString password) {
    auto* job = new QKeychain::WritePasswordJob(ConfigManager::kKeychainService);
    job->setTextData(password);
    const KeychainOutcome outcome = co_await runJob(job, false);
    if (outcome.error != QKeychain::NoError)
        throw KeychainException(describe(outcome).toStdString());
}

QString failureText(const std::exception& e) {
    return QString::fromUtf8(e.what());
}

} // namespace

// -----------------------------------------------------------------------------------------

SSHConfig SSHConfig::fromJson(const QJsonObject& json) {
    QString h = memberText(json, QStringLiteral("host"), QString());
    QString p = memberText(json, QStringLiteral("port"), QStringLiteral("22"));
    QString u = memberText(json, QStringLiteral("username"), QString());
    QString pw = memberText(json, QStringLiteral("password"), QString());
    return SSHConfig(std::move(h), std::move(p), std::move(u), std::move(pw));
}

QByteArray encodeSettingsFile(const SSHConfig& config) {
    QString text;
    text += u"{\"host\":";
    appendJsonString(text, config.host);
    text += u",\"port\":";
    appendJsonString(text, config.port);
    text += u",\"username\":";
    appendJsonString(text, config.username);
    text += u'}';
    return text.toUtf8();
}

SSHConfig parseSettingsFile(const QByteArray& bytes) {
    static const QByteArray kBom("\xEF\xBB\xBF");
    const qsizetype skipped = bytes.startsWith(kBom) ? kBom.size() : 0;
    const QByteArray body = bytes.mid(skipped);

    // Qt's JSON reader would quietly replace malformed sequences; refuse them instead.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless |
                                                     QStringDecoder::Flag::ConvertInitialBom);
    const QString decoded = decoder.decode(body); // decoding is lazy until converted
    Q_UNUSED(decoded);
    if (decoder.hasError())
        throw FormatException("the file is not valid UTF-8");

    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError) {
        throw FormatException(QStringLiteral("%1 at offset %2")
                                  .arg(error.errorString())
                                  .arg(qsizetype(error.offset) + skipped)
                                  .toStdString());
    }
    if (!document.isObject())
        throw FormatException("the top-level JSON value is not an object");
    return SSHConfig::fromJson(document.object());
}

// -----------------------------------------------------------------------------------------

QCoro::Task<QString> ConfigManager::_localPath() {
    // Asked afresh every time: the working directory may have changed since the last call.
    const QString dir = QDir::currentPath();
    if (dir.isEmpty())
        throw FileSystemException("the current working directory cannot be determined");
    co_return dir;
}

QCoro::Task<QString> ConfigManager::_localFile() {
    co_return co_await _localPath() + QLatin1Char('/') + kConfigFileName;
}

QCoro::Task<QString> ConfigManager::getConfigPath() {
    co_return co_await _localFile();
}

QCoro::Task<std::optional<SSHConfig>> ConfigManager::loadSSHConfig() {
    try {
        const auto guard = co_await storeMutex().lock();
        const QString path = co_await _localFile();
        if (!fileExists(path)) {
            logLine(QStringLiteral("配置文件不存在"));
            co_return std::nullopt;
        }
        SSHConfig config = parseSettingsFile(readWholeFile(path));
        if (std::optional<QString> stored = co_await readPasswordEntry())
            config.password = std::move(*stored);
        co_return config;
    } catch (const std::exception& e) {
        logLine(QStringLiteral("加载SSH配置失败: ") + failureText(e));
    }
    co_return std::nullopt;
}

QCoro::Task<void> ConfigManager::saveSSHConfig(SSHConfig config) {
    try {
        const auto guard = co_await storeMutex().lock();
        const QString path = co_await _localFile();
        co_await writePasswordEntry(config.password);
        writeWholeFileAtomically(path, encodeSettingsFile(config));
        logLine(QStringLiteral("SSH配置已保存到: ") + path);
    } catch (const std::exception& e) {
        logLine(QStringLiteral("保存SSH配置失败: ") + failureText(e));
        throw;
    }
}

QCoro::Task<std::optional<QString>> ConfigManager::probeCredentialStore() {
    const KeychainOutcome outcome = co_await readEntryOutcome();
    if (outcome.error == QKeychain::NoError || outcome.error == QKeychain::EntryNotFound)
        co_return std::nullopt;
    co_return QString::fromStdString(KeychainException(describe(outcome).toStdString()).text());
}

} // namespace sshclock
