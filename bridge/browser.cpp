// Placeholder: replaced by the real implementation.
#include "bridge/browser.h"


void open_browser(const char *url)
{
}
