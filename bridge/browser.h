// Opening the web page in the desktop's browser.
#pragma once

// Tries xdg-open, sensible-browser, x-www-browser; logs the outcome once.
// Main thread, start-up only.
void open_browser(const char *url);
