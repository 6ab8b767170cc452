#pragma once
// Tests may use no network beyond loopback, but the engine's ICE settings
// name public STUN servers, and libnice would have GLib look them up through
// the machine's DNS server. Installed as GLib's default resolver, this one
// answers "localhost" names itself and fails every other name at once, so a
// test run sends no query off the machine. Numeric addresses never reach a
// resolver.

namespace testsupport {

// Idempotent; call it before the first peer connection is made.
void installLoopbackResolver();

}  // namespace testsupport
