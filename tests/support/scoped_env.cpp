/*
 * Records each variable's prior state the first time set or unset touches it. restore replays
 * those records in reverse, so the destructor returns the environment to what it was before the
 * guard.
 */
#include "support/scoped_env.h"

#include <stdlib.h>

static void remember(scoped_env *e, const std::string &name)
{
    // Only the first change is remembered, so restore returns to the value from before the guard,
    // not an intermediate one.
    for (const auto &s : e->saved)
        if (s.first == name)
            return;
    const char *v = getenv(name.c_str());
    e->saved.push_back({name, {v != nullptr, v ? v : ""}});
}

void scoped_env::set(const std::string &name, const std::string &value)
{
    remember(this, name);
    setenv(name.c_str(), value.c_str(), 1);
}

void scoped_env::unset(const std::string &name)
{
    remember(this, name);
    unsetenv(name.c_str());
}

void scoped_env::apply(const std::vector<std::string> &entries)
{
    for (const auto &kv : entries) {
        if (!kv.empty() && kv[0] == '-') {
            unset(kv.substr(1));
            continue;
        }
        // An entry "K" without '=' sets K to the empty string.
        size_t eq = kv.find('=');
        set(kv.substr(0, eq), eq == std::string::npos ? "" : kv.substr(eq + 1));
    }
}

void scoped_env::restore()
{
    // Undoes changes newest first and then forgets them, so a second restore does nothing.
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
        if (it->second.first)
            setenv(it->first.c_str(), it->second.second.c_str(), 1);
        else
            unsetenv(it->first.c_str());
    }
    saved.clear();
}
