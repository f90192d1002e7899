#pragma once

#include <string_view>

// What a service tells the service manager that started it.
namespace tovalo::platform {

// Tells the service manager the line that describes the service's state now
// (systemd shows it as "Status:" in `systemctl status`, and keeps it after the
// process ended, so a failed start still names its cause there). Sent as
// "STATUS=<status>" to the socket that the manager named in NOTIFY_SOCKET (a
// path, or "@name" for an abstract socket); nothing is done without one. The
// manager reads one line: the caller gives no line break. Not being heard
// changes nothing for the service, so a failure to send is ignored.
void TellServiceManagerStatus(std::string_view status);

}  // namespace tovalo::platform
