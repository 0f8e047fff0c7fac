// The requests to end the program that come from outside the window: a
// logout or `systemctl --user stop` (SIGTERM), Ctrl-C in the terminal that
// started it (SIGINT). One implementation file per platform.
#pragma once

namespace vx {

class ConnectorWindow;

// From now on such a request reaches `window` on its UI thread as
// end_on_request (Stop, the job in hand ends as Stop ends it, then the
// program quits; a second request quits at once), instead of ending the
// process where it stands. Call once, with the window the program lives
// as long as. Does nothing where the platform has no such signals.
void end_on_requests(ConnectorWindow& window);

}  // namespace vx
