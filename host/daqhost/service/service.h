// Running as a system service: what the station program and `daqhost ctl` may call.
//   config.h   the settings file (/etc/daqhost/daqhost.conf): options as lines, and where the
//              system station's control socket is
//   notify.h   readiness and the watchdog through the service manager's notify socket
//   journal.h  message lines with the journal's priority prefixes
#pragma once

#include "config.h"
#include "journal.h"
#include "notify.h"
