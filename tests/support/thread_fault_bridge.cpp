// The bridge with one of its service threads refused: BRIDGE_REFUSE_THREAD
// names the entry whose first creation fails ("broadcast", "watch", "server"
// or "webui"). Once the bridge's main has returned, one line tells what is left
// of the process,
//   "thread_fault: refused N, threads running N, children N, sockets N"
// (threads that the bridge created and that have not ended, child processes
// not reaped, open sockets), and the program ends with the bridge's status.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bridge/audio_path.h"
#include "bridge/device_watch.h"
#include "bridge/service.h"
#include "server/http.h"
#include "server/slots.h"
#include "support/proc_probe.h"
#include "support/thread_fault.h"

// -1 when the descriptors cannot be read (there are always 0 to 2).
static int open_sockets()
{
    std::vector<std::string> fds = proc_fd_targets(getpid());
    if (fds.empty())
        return -1;
    int n = 0;
    for (const std::string &fd : fds)
        if (fd.find(" -> socket:") != std::string::npos)
            n++;
    return n;
}

int main()
{
    const char *which = getenv("BRIDGE_REFUSE_THREAD");
    std::string name = which ? which : "";
    if (name == "broadcast")
        thread_fault_arm(broadcast_thread);
    else if (name == "watch")
        thread_fault_arm(device_watch_thread);
    else if (name == "server")
        thread_fault_arm(ws_server_thread);
    else if (name == "webui")
        thread_fault_arm(http_server_thread);
    else {
        fprintf(stderr, "thread_fault: BRIDGE_REFUSE_THREAD must be broadcast, watch, server or webui\n");
        return 2;
    }
    int status = bridge_main();
    fprintf(stderr, "thread_fault: refused %d, threads running %d, children %zu, sockets %d\n",
            thread_fault_refused(), thread_fault_running(), proc_children(getpid()).size(), open_sockets());
    return status;
}
