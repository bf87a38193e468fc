#include "support/tcp_pair.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

tcp_pair tcp_pair_open(int client_rcvbuf)
{
    tcp_pair p;
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(l, (sockaddr *)&a, sizeof a) != 0 || listen(l, 4) != 0 ||
        getsockname(l, (sockaddr *)&a, &len) != 0) {
        close(l);
        return p;
    }
    p.client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client_rcvbuf > 0)
        setsockopt(p.client, SOL_SOCKET, SO_RCVBUF, &client_rcvbuf, sizeof client_rcvbuf);
    if (connect(p.client, (sockaddr *)&a, sizeof a) == 0)
        p.server = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    close(l);
    return p;
}
