#pragma once

// Where each server of a fleet is: the target texts of the command line ([USER@]HOST[:PORT],
// [V6-ADDRESS]:PORT) resolved through the OpenSSH client configuration (Host aliases with
// HostName, Port, User, IdentityFile, ConnectTimeout) the way `ssh` resolves them. No Qt, no
// I/O: the caller reads the files and hands their text in.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace sshclock::fleet {

// A target text, a configuration line or an inventory that cannot be used; the message names
// the text, or the file and line.
SSHCLOCK_ERROR_KIND(TargetError);

// A target as written: [USER@]HOST[:PORT], [V6-ADDRESS]:PORT, or a bare IPv6 literal (more than
// one colon, no brackets: the whole text is the address, with no port).
struct TargetAddress {
    std::optional<std::string> user;
    std::string host;
    std::optional<int> port;
};

TargetAddress parseTargetAddress(std::string_view text);

// A port: decimal digits only, 1–65535 (parsePort, port_text.h).
std::optional<int> parsePortText(std::string_view text);

// What the configuration says for one host name; each keyword's first value wins, except
// IdentityFile, whose values add up in order (as in OpenSSH).
struct HostSettings {
    std::optional<std::string> hostName; // %h and %% already replaced
    std::optional<int> port;
    std::optional<std::string> user;
    std::vector<std::string> identityFiles; // as written (tokens and ~ expanded at resolution)
    std::optional<int> connectTimeoutSeconds;
};

// The OpenSSH client configuration (ssh_config(5)): `Host` blocks with patterns (`*`, `?`,
// `!` negation, several per line), the keywords above, any other keyword skipped. `Match` and
// `Include` are refused (TargetError naming the file and line) rather than half understood.
class SshConfig {
public:
    SshConfig() = default;
    static SshConfig parse(std::string_view text, std::string fileName);

    HostSettings lookup(std::string_view host) const;

private:
    struct Option {
        std::string keyword; // lower case
        std::string value;
        int line = 0;
    };
    struct Block {
        std::vector<std::string> patterns; // "!" kept in front of a negated one
        std::vector<Option> options;
    };
    std::vector<Block> _blocks;
    std::string _fileName;
};

// ssh_config's host patterns: `*` any run, `?` one character, case-insensitive.
bool hostPatternMatches(std::string_view pattern, std::string_view host);

// A server to reach, fully resolved.
struct FleetTarget {
    std::string label; // the target as given, or the inventory's host name
    std::string host;  // what to connect to
    int port = 22;
    std::string user;
    std::vector<std::string> identityFiles; // for key logins, ~ and tokens expanded
    std::optional<int> connectTimeoutSeconds;
};

// What resolution needs from this computer.
struct LocalContext {
    std::string userName; // the local login name: the default user
    std::string home;     // for ~ and %d
};

// A command-line target through the configuration (the alias is looked up by the host as
// written, as ssh does): user from the text, else the config's User, else the local name; port
// from the text, else the config's Port, else 22; the host is the config's HostName, else the
// text's.
FleetTarget resolveTarget(std::string_view text, const SshConfig& config,
                          const LocalContext& local);

// The same for an already split target (the inventory's hosts): fields given win over the
// configuration's, which win over the defaults. `label` is kept as it is.
FleetTarget resolveAddress(std::string label, const TargetAddress& address, const SshConfig& config,
                           const LocalContext& local);

} // namespace sshclock::fleet
