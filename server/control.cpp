// Placeholder: replaced by the real implementation.
#include "server/control.h"

std::atomic<int> g_controlEnabled{0};
std::atomic<int (*)(void)> g_controlAction{nullptr};
pthread_mutex_t g_controlLock = PTHREAD_MUTEX_INITIALIZER;

int check_host_origin(const http_request *req)
{
    return (int)-1;
}

int control_handle_request(int fd, const http_request *req)
{
    return (int)-1;
}

int control_send_json(int fd, const char *status, const char *body)
{
    return (int)-1;
}
