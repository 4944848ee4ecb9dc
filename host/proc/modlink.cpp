// The handshake of the module's internal copy that the procedure drivers use (modlink.h).
#include "host/proc/modlink.h"
#include "host/kernel/shhost.h"

namespace sh {

void modlink_init()
{
    mcn_main(&host().rq, &host());  // idempotent: the host words point at the stand-in host
}

}  // namespace sh
