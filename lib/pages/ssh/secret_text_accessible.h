#pragma once

// Qt Quick 6.4 hands the clear text of a password field to assistive technology (its value and
// text interfaces read `text`, whatever the echo mode), so anything on the accessibility bus
// could read the SSH password. Every text input that declares a `secretText` property, whatever
// its value, is served instead by an interface that reads `displayText`: the masked characters
// while the field hides its text, the plain text otherwise. SSHPageView.qml declares it on all
// four fields of the form (true on the password only), so all four are served by it.

namespace sshclock {

// Registers the stand-in with QAccessible once; later calls do nothing.
void installSecretTextAccessibility();

} // namespace sshclock
