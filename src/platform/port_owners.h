#pragma once
// Who holds a local TCP port: the Linux stand-in for
// `netstat -ano | findstr :<port>` and the rule applied to its lines.
//
// A process counts as an owner when one of its sockets has the port as its
// local address, whatever the socket's state: the listener and the server
// side of accepted connections, never a client whose peer is on that port.
// PID 0 and the calling process are left out, and each PID appears once.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orbana::platform {

// The owners of local TCP port `port` (IPv4 and IPv6), read from
// /proc/net/tcp{,6} and the socket links under /proc/<pid>/fd. Processes
// whose descriptors we may not read are not seen. NotFound when nobody
// holds the port, which is what an empty `findstr` reports.
Result<std::vector<pid_t>> port_owners(int port);

// The PIDs of Windows `netstat -ano` lines: a line counts when it has at
// least five fields and its second field (the local address) ends with
// ":<port>"; its last field is the PID. "0" and `self_pid` are skipped;
// each PID once, in the order met.
std::vector<std::string> parse_netstat_owners(std::string_view netstat_output, int port, std::string_view self_pid);

// The Linux stand-in for `taskkill /F /T /PID <pid>` on a process we did not
// start: SIGKILL to its group when it leads one, else to it alone (through
// a pidfd, so a PID recycled since the lookup is not hit). Fails like
// taskkill when the process is gone.
Status kill_pid_tree(pid_t pid);

}  // namespace orbana::platform
