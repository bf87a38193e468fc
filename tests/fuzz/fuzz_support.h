// Shared by the fuzz targets: how a target reports a broken expectation, and
// a connected socket pair whose far end feeds one input to the code under
// test and swallows everything it answers.
//
// Each target is built twice: as a libFuzzer program (tests/fuzz/CMakeLists.txt,
// clang) and, with FUZZ_REPLAY defined, #included into tests/test_fuzz_replay.cpp,
// which runs saved inputs through the same entry function in the ordinary
// builds. Under libFuzzer a broken expectation aborts, so the input is saved
// as a crash; under the replay it is recorded and the test reports it.
//
// Threads: the target's own thread runs the code under test; one long-lived
// drain thread reads the far end of the current pair until the near end is
// closed, so replies never block on a full socket buffer, however many of
// them an input provokes. The two meet only at drain_service's lock.
#pragma once
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#ifndef FUZZ_REPLAY
#include <sanitizer/common_interface_defs.h>
#endif

namespace fuzz_support {

// Failures recorded during the current replayed input (replay builds only).
inline std::string &recorded_failures()
{
    static std::string text;
    return text;
}

// A broken expectation of a target. Under libFuzzer: printed (also through
// the sanitizer's report channel, which survives -close_fd_mask=2) and
// fatal, so libFuzzer keeps the input. In the replay: appended to
// recorded_failures() for the test to report with the file's name.
__attribute__((format(printf, 1, 2))) inline void fail(const char *fmt, ...)
{
    char text[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
#ifdef FUZZ_REPLAY
    std::string &all = recorded_failures();
    if (!all.empty())
        all += "\n";
    all += text;
#else
    fprintf(stderr, "fuzz target: %s\n", text);
    char summary[2100];
    snprintf(summary, sizeof summary, "SUMMARY: fuzz target expectation failed: %s", text);
    __sanitizer_report_error_summary(summary);
    abort();
#endif
}

// Printable form of bytes for failure messages: C escapes, cut at max bytes.
inline std::string escaped(const char *p, size_t n, size_t max = 200)
{
    std::string out;
    for (size_t i = 0; i < n && i < max; i++) {
        unsigned char c = (unsigned char)p[i];
        if (c == '\\' || c == '"') {
            out += '\\';
            out += (char)c;
        } else if (c >= 0x20 && c < 0x7f) {
            out += (char)c;
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    if (n > max)
        out += "...";
    return out;
}

struct peer_pair {
    int near_fd = -1;       // handed to the code under test
    int far_fd = -1;        // the client's end: input written, replies read
    int draining = 0;       // the drain thread has been given far_fd
    size_t reply_cap = 0;   // bytes of reply kept; the rest is read and dropped
    std::string reply;      // what the code under test sent, up to reply_cap
};

// One drain thread for the whole process, handed one pair at a time: a
// thread per input would cost more than most inputs (about 1 ms under ASan).
struct drain_service {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
    peer_pair *job = nullptr;   // set by peer_open, cleared by the thread when done
    int started = 0;
};

inline drain_service &drainer()
{
    static drain_service d;
    return d;
}

// Reads the far end of each job until the near end is closed.
inline void *drain_thread(void *)
{
    drain_service &d = drainer();
    char buf[16384];
    for (;;) {
        pthread_mutex_lock(&d.lock);
        while (d.job == nullptr)
            pthread_cond_wait(&d.changed, &d.lock);
        peer_pair *p = d.job;
        pthread_mutex_unlock(&d.lock);

        for (;;) {
            ssize_t n = recv(p->far_fd, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;   // the near end was closed: nothing more can come
            size_t room = p->reply.size() < p->reply_cap ? p->reply_cap - p->reply.size() : 0;
            p->reply.append(buf, (size_t)n < room ? (size_t)n : room);
        }

        pthread_mutex_lock(&d.lock);
        d.job = nullptr;
        pthread_cond_broadcast(&d.changed);
        pthread_mutex_unlock(&d.lock);
    }
    return nullptr;
}

// Connects the pair, writes the whole input into the far end and shuts its
// write side, so that the code under test reads the input and then the end of
// the stream, never a wait. The input must fit the socket buffers unread
// (callers keep it to a few tens of KiB). Hands the far end to the drain
// thread. 0 or -1.
inline int peer_open(peer_pair *p, const uint8_t *data, size_t size, size_t reply_cap)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return -1;
    p->near_fd = sv[0];
    p->far_fd = sv[1];
    p->reply_cap = reply_cap;
    p->reply.clear();

    // A backstop only: with the input complete and the drain thread reading,
    // no call on the near end should ever wait this long; if one does, the
    // code under test sees a time-out instead of the fuzzer hanging.
    struct timeval tv = {5, 0};
    setsockopt(p->near_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(p->near_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    size_t off = 0;
    while (off < size) {
        ssize_t n = send(p->far_fd, data + off, size - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        off += (size_t)n;
    }
    shutdown(p->far_fd, SHUT_WR);

    drain_service &d = drainer();
    pthread_mutex_lock(&d.lock);
    if (!d.started) {
        pthread_t t;
        if (pthread_create(&t, NULL, drain_thread, NULL) != 0) {
            pthread_mutex_unlock(&d.lock);
            return -1;
        }
        pthread_detach(t);
        d.started = 1;
    }
    d.job = p;
    p->draining = 1;
    pthread_cond_broadcast(&d.changed);
    pthread_mutex_unlock(&d.lock);
    return 0;
}

// Closes the near end (the code under test is done with it), waits until the
// drain thread has read everything sent, and closes the far end. p->reply
// then holds the complete reply (up to reply_cap). Safe after a failed open.
inline void peer_close(peer_pair *p)
{
    if (p->near_fd != -1)
        close(p->near_fd);
    p->near_fd = -1;
    if (p->draining) {
        drain_service &d = drainer();
        pthread_mutex_lock(&d.lock);
        while (d.job == p)
            pthread_cond_wait(&d.changed, &d.lock);
        pthread_mutex_unlock(&d.lock);
        p->draining = 0;
    }
    if (p->far_fd != -1)
        close(p->far_fd);
    p->far_fd = -1;
}

}  // namespace fuzz_support
