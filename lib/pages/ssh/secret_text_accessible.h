#pragma once

// Qt Quick 6.4 hands the clear text of a password field to assistive technology (its value and
// text interfaces read `text`, whatever the echo mode), so anything on the accessibility bus
// could read the SSH password, and it empties the field's `Accessible.name`. A text input that
// declares `readonly property bool secretText: true` (only the password field: every other
// field keeps Qt's own object) is served instead by an interface that reads `displayText`, the
// masked characters, and takes its name from the input's `secretName` property. The marker is
// a constant of the input's type, so it holds from the object's creation, before any binding.

namespace sshclock {

// Registers the stand-in with QAccessible once; later calls do nothing.
void installSecretTextAccessibility();

} // namespace sshclock
