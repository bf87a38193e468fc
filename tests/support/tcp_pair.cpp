/*
 * Opens a pair with tcp_socket_pair, ignoring its result; sides it does not set stay -1.
 */
#include "support/tcp_pair.h"

#include "support/net_client.h"

tcp_pair tcp_pair_open(int client_rcvbuf)
{
    tcp_pair p;
    (void)tcp_socket_pair(&p.client, &p.server, client_rcvbuf);
    return p;
}
