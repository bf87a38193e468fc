// Opening the web page in the desktop's browser.
#pragma once

// Tries xdg-open, sensible-browser, x-www-browser in that order (each given
// about 400 ms; exit status 127 = missing, try the next); logs the outcome
// once. A launcher still running is collected later by a detached thread that
// waits for its pid alone. Main thread, start-up only; takes no lock but
// g_logLock.
void open_browser(const char *url);
