#include "stop_signals.h"

namespace vx {

// A Windows GUI program is sent no SIGTERM or SIGINT.
void end_on_requests(ConnectorWindow&) {}

}  // namespace vx
