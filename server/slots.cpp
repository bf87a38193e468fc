// Placeholder: replaced by the real implementation.
#include "server/slots.h"

client_slot g_clients[CLIENT_SLOTS];
pthread_mutex_t g_clientsLock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<int> g_listenFd{-1};
std::atomic<int> g_serverUp{0};

void clients_init(void)
{
}

void clients_shutdown(void)
{
}

void client_teardown(client_slot *slot)
{
}

void * ws_server_thread(void *arg)
{
    return nullptr;
}
