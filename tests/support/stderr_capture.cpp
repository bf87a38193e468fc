/*
 * Points file descriptor 2 at a mkstemp file under /tmp and reads that file back while the capture
 * runs. Call begin first. Every reader flushes stderr and then rereads the whole file. End
 * restores the saved descriptor and deletes the file.
 */
#include "support/stderr_capture.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>

#include "support/test_env.h"

bool stderr_capture_begin(stderr_capture *c)
{
    char templ[] = "/tmp/bridge-stderr-XXXXXX";
    int fd = mkstemp(templ);
    if (fd < 0)
        return false;
    // Flushing first sends text buffered before the capture to the old standard error, not into
    // the file.
    fflush(stderr);
    c->saved_fd = dup(2);
    c->path = templ;
    // After dup2 the file stays open through descriptor 2, so the mkstemp descriptor can be
    // closed.
    dup2(fd, 2);
    close(fd);
    return true;
}

std::string stderr_capture_text(stderr_capture *c)
{
    fflush(stderr);
    return read_file(c->path);
}

std::vector<std::string> stderr_capture_lines(stderr_capture *c)
{
    std::vector<std::string> lines;
    std::stringstream ss(stderr_capture_text(c));
    std::string l;
    while (std::getline(ss, l))
        lines.push_back(l);
    return lines;
}

std::vector<std::string> stderr_capture_own_lines(stderr_capture *c)
{
    std::vector<std::string> out;
    for (const auto &l : stderr_capture_lines(c))
        if (l.rfind("[bridge] [ma ", 0) != 0)
            out.push_back(l);
    return out;
}

std::string stderr_capture_end(stderr_capture *c)
{
    // The text is read before standard error is restored and the file is unlinked.
    std::string text = stderr_capture_text(c);
    if (c->saved_fd >= 0) {
        dup2(c->saved_fd, 2);
        close(c->saved_fd);
        c->saved_fd = -1;
    }
    unlink(c->path.c_str());
    return text;
}
