// What every child the service forks does right before exec.
#pragma once

// Marks every descriptor above 2 close-on-exec, so the service's sockets and
// files never live on in a helper, a launcher or a browser it becomes, and
// gives SIGPIPE back its default action (the service ignores it, and an
// ignored disposition survives exec). Only async-signal-safe system calls:
// for the child of a multithreaded process, between fork and exec.
void child_prepare_exec(void);
