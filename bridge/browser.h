// Opening the web page in the desktop's browser.
#pragma once

#include <stddef.h>

// Tries xdg-open, sensible-browser, x-www-browser in that order (each given
// about 400 ms; exit status 127 = missing, try the next); logs the outcome
// once. A launcher still running is collected later by a detached thread that
// waits for its pid alone. Main thread, start-up only; takes no lock but
// g_logLock.
void open_browser(const char *url);

// Writes the page's address on page_port into out (128 bytes hold any):
// "http://127.0.0.1:<page_port>/monideck.html", followed by "?port=<n>" when
// the control port is not the 8765 the page talks to by default. Any thread;
// no lock.
void page_address(char *out, size_t size, int page_port, int control_port);
