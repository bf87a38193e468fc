// Placeholder: replaced by the real implementation.
#include "bridge/service.h"

std::atomic<int> g_running{1};
int g_listenPort = 8765;
int g_httpPort = 8766;
char g_webuiDir[4096];
std::atomic<int> g_webuiHttpPort{0};

int parse_port_value(const char *text, int *out)
{
    return (int)-1;
}

void read_network_settings(void)
{
}

void handle_signal(int sig)
{
}

void bridge_cleanup(void)
{
}

int bridge_main(void)
{
    return (int)-1;
}
