#pragma once

// known_hosts lines in the OpenSSH format, parsed and written without any I/O:
//   host keytype base64-blob [comment]        for port 22
//   [host]:port keytype base64-blob [comment] for any other port
// The host field may list several names separated by commas; names are compared exactly as
// written (no case folding, no wildcards, no hashed names). Comments, blank lines and lines
// this code does not understand (markers, hashed hosts, damaged lines) are kept untouched:
// the file is only ever extended.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.h"

namespace sshclock::ssh::known_hosts {

struct Record {
    std::string host; // exactly as passed to runRemoteCommand
    std::uint16_t port = 22;
    std::string keyType;  // the type name at the start of the blob
    Bytes key;            // the whole host key blob
    std::size_t line = 0; // where lookup() found it, from 1 (0: not from a file)
};

// "host" for port 22, "[host]:port" otherwise.
std::string hostField(std::string_view host, std::uint16_t port);

// Whether a host text can be written into a line and read back as the same text: not empty,
// no white space or control characters, no ',' '[' ']' and no leading '#', '|', '@' or '!'.
bool isRecordableHost(std::string_view host);

// The type name that begins a host key blob, or nothing when the blob does not start with a
// well-formed string.
std::optional<std::string> keyTypeOf(ByteView blob);

std::string base64Encode(ByteView data);
// Strict: only the standard alphabet with '=' padding; anything else gives nothing.
std::optional<Bytes> base64Decode(std::string_view text);

// "hostfield keytype base64" without a line end.
std::string formatRecord(const Record& record);

struct Lookup {
    std::vector<Record> records; // every record for the host and port, in file order
    // A line names the host and port but cannot be read (bad base64, missing fields, a key
    // whose blob names another type): the caller should not trust the file for this host.
    bool damaged = false;
};

// Finds the records for host+port in the whole text of a known_hosts file.
Lookup lookup(std::string_view fileText, std::string_view host, std::uint16_t port);

struct Removal {
    std::string text;                      // the file text without them
    std::vector<std::size_t> removedLines; // the lines (from 1) that named the host, in order
};

// Takes the records of host+port out of a known_hosts text, as `ssh-keygen -R "[host]:port"`
// does: every plain name for them (compared without regard to case) and every hashed name
// ("|1|salt|hash") that hashes to them. A line that also names other hosts keeps them and
// loses only this name. A record whose key is `keep` stays (the key the operator agreed to).
// Everything else stays byte for byte: other hosts' lines, comments, blank lines, markers
// (@revoked, @cert-authority), patterns and lines this code cannot read.
Removal removeHost(std::string_view fileText, std::string_view host, std::uint16_t port,
                   ByteView keep = {});

// Whether a hashed name "|1|base64 salt|base64 HMAC-SHA1" stands for this host field text.
bool hashedNameMatches(std::string_view hashedName, std::string_view hostFieldText);

// The file text with one record appended (a missing final line end is added first).
std::string appendRecord(std::string_view fileText, const Record& record);

} // namespace sshclock::ssh::known_hosts
