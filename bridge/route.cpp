// Placeholder: replaced by the real implementation.
#include "bridge/route.h"

pthread_mutex_t g_pulseRouteLock = PTHREAD_MUTEX_INITIALIZER;
int g_routePid;
int g_routePending;

const char * route_helper(void)
{
    return nullptr;
}

const char * route_sink_name(void)
{
    return nullptr;
}

int route_invoke(const char *helper, const char *verb, const char *arg)
{
    return (int)-1;
}

int route_reap(void)
{
    return (int)-1;
}

int route_wait(void)
{
    return (int)-1;
}
