// Feeds arbitrary bytes through the settings file reader that loadSSHConfig uses.
// Every input must either give a record or throw one of the store's own errors; a record
// that is read must survive being written and read again unchanged (less the password,
// which the file never holds once written).

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <QByteArray>

#include "config_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    sshclock::SSHConfig config;
    try {
        config = sshclock::parseSettingsFile(bytes);
    } catch (const sshclock::Error& e) {
        // The failure text may name what is wrong, never quote the input; a message this
        // long could only come from echoing it.
        if (e.message().size() > 200) {
            std::fprintf(stderr, "failure text too long: %s\n", e.what());
            __builtin_trap();
        }
        return 0;
    }

    const QByteArray written = sshclock::encodeSettingsFile(config);
    if (written.startsWith("\xEF\xBB\xBF") || written.endsWith('\n'))
        __builtin_trap();
    sshclock::SSHConfig reread;
    try {
        reread = sshclock::parseSettingsFile(written);
    } catch (const sshclock::Error& e) {
        std::fprintf(stderr, "written file does not read back: %s\n", e.what());
        __builtin_trap();
    }
    config.password.clear();
    if (!(reread == config))
        __builtin_trap();
    return 0;
}
