#pragma once

// The settings file's text: the writer and the member reader behind encodeSettingsFile,
// parseSettingsFile and SSHConfig::fromJson (declared in config_manager.h).

#include <QJsonObject>
#include <QString>

namespace sshclock::settings_json {

// Appends `text` as a JSON string (with its quotation marks) to `out`.
void appendString(QString& out, const QString& text);

// The member's text; `fallback` when it is absent or null. Throws FormatException naming
// the member and its type (never its value) for any other type than string.
QString memberText(const QJsonObject& json, const QString& name, const QString& fallback);

} // namespace sshclock::settings_json
