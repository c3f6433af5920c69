#pragma once

// known_hosts lines in the OpenSSH format, parsed, matched and written without any I/O.
//
// Reading follows OpenSSH, so a user's own ~/.ssh/known_hosts means here what it means to ssh.
// A host is looked up by its name text: "host" for port 22, "[host]:port" for any other port,
// in lower case. A line's host field names it when
//   - the field is hashed, "|1|salt|hash" (both base64, 20 bytes each), and hash is
//     HMAC-SHA1 keyed by salt over the name text (what `ssh-keygen -H` writes), or
//   - the field is a comma list of patterns ('*' any run of characters, '?' one character,
//     compared without regard to ASCII case), one of them matches the name text and no
//     pattern that starts with '!' does ("!bad.lan,*.lan").
// A line may start with a marker: "@revoked" refuses its key for every host the line names;
// "@cert-authority" keys sign host certificates, which this client never accepts, so such a
// line vouches for no plain key. Comments, blank lines and lines for other hosts are kept
// untouched: the file is only ever extended, and new records are written plain.
//
// A line that names the host but cannot be read (missing fields, bad base64, a key whose blob
// names another type, an unknown marker) marks the lookup damaged: the caller refuses rather
// than guess what the line meant. A hashed field that cannot be decoded names no host.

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
    std::size_t line = 0; // where lookup() read it (from 1); not written
};

// "host" for port 22, "[host]:port" otherwise.
std::string hostField(std::string_view host, std::uint16_t port);

// The hashed form of hostField(host, port) with this salt: "|1|base64(salt)|base64(hash)",
// the name in lower case as OpenSSH hashes it.
std::string hashedHostField(std::string_view host, std::uint16_t port, ByteView salt);

// Whether a host text can be written into a line and read back as the same name: not empty,
// no white space or control characters, no ',' '[' ']' '*' '?' and no leading '#', '|', '@'
// or '!' (any of these would make the record a pattern, a list, a comment or a marker).
bool isRecordableHost(std::string_view host);

// The type name that begins a host key blob, or nothing when the blob does not start with a
// well-formed string.
std::optional<std::string> keyTypeOf(ByteView blob);

// Standard alphabet with '=' padding and no line breaks, through OpenSSL's EVP base64.
std::string base64Encode(ByteView data);
// Strict: only the canonical encoding of some bytes (the one base64Encode gives) is accepted.
std::optional<Bytes> base64Decode(std::string_view text);

// Whether a comma list of patterns names `name` (compared case-insensitively; see above).
bool matchesPatternList(std::string_view patterns, std::string_view name);

// "hostfield keytype base64" without a line end.
std::string formatRecord(const Record& record);

enum class Marker { None, Revoked, CertAuthority };

// A line that names the host, in file order (line numbers count from 1).
struct LineMatch {
    std::size_t line = 0;
    Marker marker = Marker::None;
    bool damaged = false; // names the host but cannot be read
};

struct Lookup {
    std::vector<Record> records; // the plain records for the host and port, in file order
    std::vector<Record> revoked; // the keys "@revoked" lines refuse for the host
    std::vector<LineMatch> lines;
    // A line names the host and port but cannot be read: the caller should not trust the file
    // for this host.
    bool damaged = false;
};

// Finds what the whole text of a known_hosts file says about host+port. A host text that
// isRecordableHost() refuses names nothing.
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

enum class KeyStatus {
    Known,           // a plain record for the host has this key
    New,             // no line vouches for or against any key of the host
    Changed,         // the host has plain records, none with this key
    Revoked,         // a "@revoked" line for the host names this key
    CertificateOnly, // only "@cert-authority" lines name the host
    Damaged,         // a line for the host cannot be read
};

struct KeyCheck {
    KeyStatus status = KeyStatus::New;
    std::size_t line = 0; // the line that decided (0 for New)
};

// What the lookup says about the key the host presented. Refusals come first: a revoked key
// is refused even where a plain record also lists it, and a damaged line for the host
// outweighs a matching record.
KeyCheck checkKey(const Lookup& found, ByteView hostKey);

// The file text with one record appended (a missing final line end is added first).
std::string appendRecord(std::string_view fileText, const Record& record);

} // namespace sshclock::ssh::known_hosts
