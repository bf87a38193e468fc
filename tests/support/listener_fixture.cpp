/*
 * Helpers around the bridge's global client slots and its listener thread. SetUp resets the
 * globals and begins capturing stderr, and start_listener runs ws_server_thread and waits until it
 * is listening. TearDown stops the listener, shuts the slots down and ends the capture, printing
 * the log only for a failed test. read_slot and the counters read slot fields under the locks that
 * guard them.
 */
#include "support/listener_fixture.h"

#include <stdio.h>

#include "bridge/service.h"
#include "net/xn.h"
#include "server/slots.h"
#include "support/test_env.h"

slot_view read_slot(int i)
{
    slot_view v;
    client_slot *s = &g_clients[i];
    // The flags are read under g_clientsLock, and fd and generation under the slot's send_lock,
    // one lock after the other, never both at once.
    pthread_mutex_lock(&g_clientsLock);
    v.in_use = s->in_use;
    v.streaming = s->streaming;
    v.thread_started = s->thread_started;
    pthread_mutex_unlock(&g_clientsLock);
    pthread_mutex_lock(&s->send_lock);
    v.fd = s->fd;
    v.generation = s->generation;
    pthread_mutex_unlock(&s->send_lock);
    return v;
}

// Slots with a flag set, counted under g_clientsLock, which guards both.
static int count_flag(int client_slot::*flag)
{
    int n = 0;
    pthread_mutex_lock(&g_clientsLock);
    for (int i = 0; i < CLIENT_SLOTS; i++)
        n += g_clients[i].*flag;
    pthread_mutex_unlock(&g_clientsLock);
    return n;
}

int count_in_use()
{
    return count_flag(&client_slot::in_use);
}

int count_streaming()
{
    return count_flag(&client_slot::streaming);
}

void ListenerTest::SetUp()
{
    // A client that goes away must not end the test program.
    xn_ignore_sigpipe();
    clients_init();
    // g_serverUp is cleared so that start_listener waits for this test's listener, not for a value
    // left by an earlier test.
    g_serverUp = 0;
    g_listenFd = -1;
    g_running = 1;
    port_ = free_port();
    g_listenPort = port_;
    ASSERT_TRUE(stderr_capture_begin(&log_));
}

void ListenerTest::start_listener()
{
    ASSERT_EQ(pthread_create(&listener_, NULL, ws_server_thread, NULL), 0);
    listener_running_ = true;
    ASSERT_TRUE(wait_until([] { return g_serverUp.load() == 1; }));
    // The listening line follows g_serverUp; waiting for it lets later log
    // checks start from a settled log.
    ASSERT_TRUE(wait_until([&] { return log_text().find("listening on ws://") != std::string::npos; }));
}

void ListenerTest::stop_listener()
{
    if (!listener_running_)
        return;
    // g_running is cleared before the join, and the listening socket is closed only after the
    // join.
    g_running = 0;
    pthread_join(listener_, NULL);
    listener_running_ = false;
    xn_close(g_listenFd);
    g_listenFd = -1;
}

std::string ListenerTest::log_text()
{
    return stderr_capture_text(&log_);
}

int ListenerTest::log_count(const std::string &line)
{
    int n = 0;
    for (const std::string &l : stderr_capture_lines(&log_))
        n += l == line;
    return n;
}

void ListenerTest::TearDown()
{
    // The listener is stopped before clients_shutdown, in main's order.
    stop_listener();
    clients_shutdown();
    for (int i = 0; i < CLIENT_SLOTS; i++)
        pthread_mutex_destroy(&g_clients[i].send_lock);
    std::string text = stderr_capture_end(&log_);
    if (HasFailure())
        fprintf(stderr, "--- log of the failed test ---\n%s", text.c_str());
    // g_running is set back to 1 so that code running after the test finds it as SetUp leaves it.
    g_running = 1;
}
