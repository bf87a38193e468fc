// Placeholder: replaced by the real implementation.
#include "server/http.h"

const webui_asset g_webui_assets[WEBUI_ASSET_COUNT] = {};
std::atomic<int> g_httpListenFd{-1};
std::atomic<int> g_httpServerUp{0};

int read_request(int fd, http_request *req)
{
    return (int)-1;
}

int parse_request_line(http_request *req)
{
    return (int)-1;
}

int handle_connection(int fd)
{
    return (int)-1;
}

const char * find_header(const char *text, const char *name)
{
    return nullptr;
}

int copy_header_value(const char *value, char *out)
{
    return (int)-1;
}

void http_send_status(int fd, const char *status)
{
}

int serve_webui_asset(int fd, const webui_asset *asset)
{
    return (int)-1;
}
