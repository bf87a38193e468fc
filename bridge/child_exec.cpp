/*
 * Readies a forked child for exec by cleaning up inherited descriptors and signal handling.
 */
#include "bridge/child_exec.h"

#include <signal.h>
#include <unistd.h>

void child_prepare_exec(void)
{
    // ~0U reaches the highest descriptor; the flag marks them, closing none before exec.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    struct sigaction sa = {};
    sa.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &sa, nullptr);
}
