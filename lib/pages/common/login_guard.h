#pragma once

// One refused login per press. Once a server has refused a login (a wrong password, say),
// nothing logs in to it with the same settings on its own again: no read when the home screen
// opens, no read after a sync. Hardened servers lock an account after a few refusals, so the
// next try waits for the operator: changed settings, or a press of a button that logs in.
//
// The settings are known by a SHA-256 digest of host, port, user name and password, held in
// memory only.

#include <exception>

#include "config_manager.h"

namespace sshclock::loginGuard {

// The failure is the server refusing the login (no method it accepted).
bool isRefusal(std::exception_ptr failure);

// After a login with these settings: a refusal holds off logins nobody asked for; a success
// lifts the hold. Any other failure says nothing about the login and changes nothing.
void noteOutcome(const SSHConfig& config, std::exception_ptr failure);

// Whether a login nobody pressed for (the read on opening, the read after a sync) may go ahead
// with these settings.
bool mayLogInUnasked(const SSHConfig& config);
// The refusal that holds logins with these settings (null: none holds them). With several
// servers a press does not lift the holds: a held server's row fails with it at once.
std::exception_ptr heldRefusal(const SSHConfig& config);

// A press of a button that logs in, or saved settings: every hold is lifted.
void lift();
// These settings saved or tested on purpose: their hold is lifted, the other servers' stay.
void lift(const SSHConfig& config);

} // namespace sshclock::loginGuard
