#include "settings_json.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QStringDecoder>

#include "config_manager.h"

namespace sshclock {

namespace settings_json {

// Why this writer is hand-written rather than QJsonDocument::toJson:
// - The members stand in the order the file format fixes ("host", "port", "username"),
//   by construction. QJsonObject keeps its keys sorted, not in insertion order; that the
//   sorted order is the same today is an accident of the three names.
// - Qt's writer leaves a U+FEFF that opens a string unescaped, and Qt's reader then drops
//   it, so such a text would not read back; here it is written as "\ufeff".
// - A lone surrogate has no UTF-8 form; here it is escaped, so the file stays valid UTF-8
//   and the text reads back unchanged.
void appendString(QString& out, const QString& text) {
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
                appendEscape(c);
            } else {
                out += QChar(c);
            }
        }
    }
    out += u'"';
}

namespace {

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

} // namespace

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

} // namespace settings_json

SSHConfig SSHConfig::fromJson(const QJsonObject& json) {
    using settings_json::memberText;
    QString h = memberText(json, QStringLiteral("host"), QString());
    QString p = memberText(json, QStringLiteral("port"), QStringLiteral("22"));
    QString u = memberText(json, QStringLiteral("username"), QString());
    QString pw = memberText(json, QStringLiteral("password"), QString());
    SSHConfig config(std::move(h), std::move(p), std::move(u), std::move(pw));
    const QString login = memberText(json, QStringLiteral("login"), QStringLiteral("password"));
    if (login == QLatin1String("key"))
        config.login = SSHConfig::Login::KeyFile;
    else if (login == QLatin1String("agent"))
        config.login = SSHConfig::Login::Agent;
    else if (login != QLatin1String("password"))
        throw FormatException("member \"login\" is none of \"password\", \"key\", \"agent\"");
    config.keyFile = memberText(json, QStringLiteral("key_file"), QString());
    return config;
}

namespace {

// One server's members, in the file's order, without the braces.
void appendServerMembers(QString& text, const SSHConfig& config) {
    text += u"\"host\":";
    settings_json::appendString(text, config.host);
    text += u",\"port\":";
    settings_json::appendString(text, config.port);
    text += u",\"username\":";
    settings_json::appendString(text, config.username);
    if (config.login == SSHConfig::Login::KeyFile) {
        text += u",\"login\":\"key\",\"key_file\":";
        settings_json::appendString(text, config.keyFile);
    } else if (config.login == SSHConfig::Login::Agent) {
        text += u",\"login\":\"agent\"";
    }
}

} // namespace

QByteArray encodeSettingsFile(const SSHConfig& config) {
    return encodeServerList({config});
}

QByteArray encodeServerList(const std::vector<SSHConfig>& servers) {
    QString text;
    text += u'{';
    if (!servers.empty())
        appendServerMembers(text, servers.front());
    if (servers.size() > 1) {
        text += u",\"servers\":[";
        for (std::size_t i = 1; i < servers.size(); ++i) {
            if (i > 1)
                text += u',';
            text += u'{';
            appendServerMembers(text, servers[i]);
            text += u'}';
        }
        text += u']';
    }
    text += u'}';
    return text.toUtf8();
}

namespace {

QJsonObject parseSettingsObject(const QByteArray& bytes) {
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
    return document.object();
}

} // namespace

SSHConfig parseSettingsFile(const QByteArray& bytes) {
    return SSHConfig::fromJson(parseSettingsObject(bytes));
}

std::vector<SSHConfig> parseServerList(const QByteArray& bytes) {
    const QJsonObject json = parseSettingsObject(bytes);
    std::vector<SSHConfig> servers{SSHConfig::fromJson(json)};
    const QJsonValue more = json.value(QStringLiteral("servers"));
    if (more.isUndefined() || more.isNull())
        return servers;
    if (!more.isArray())
        throw FormatException("member \"servers\" is not an array");
    const QJsonArray list = more.toArray();
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (!list.at(i).isObject())
            throw FormatException(
                QStringLiteral("entry %1 of \"servers\" is not an object").arg(i).toStdString());
        servers.push_back(SSHConfig::fromJson(list.at(i).toObject()));
    }
    return servers;
}

} // namespace sshclock
