#include "support/pulse_streams.h"

#include <string.h>

#include <algorithm>
#include <sstream>

// The tab-separated fields of each line of text.
static std::vector<std::vector<std::string>> rows_of(const std::string &text)
{
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        std::istringstream in(line);
        std::string f;
        while (std::getline(in, f, '\t'))
            fields.push_back(f);
        rows.push_back(fields);
    }
    return rows;
}

bool pulse_stream_devices(const pulse_server *ps, const char *kind, std::vector<std::string> *names)
{
    bool playback = strcmp(kind, "sink-inputs") == 0;
    std::string devices, streams;
    if (pulse_pactl(ps, {"list", "short", playback ? "sinks" : "sources"}, &devices) != 0 ||
        pulse_pactl(ps, {"list", "short", kind}, &streams) != 0)
        return false;
    // A stream row is "index, device index, client, driver, format"; a
    // device row "index, name, ...".
    std::vector<std::vector<std::string>> device_rows = rows_of(devices);
    names->clear();
    for (const auto &s : rows_of(streams)) {
        if (s.size() < 2)
            continue;
        std::string name;
        for (const auto &d : device_rows)
            if (d.size() > 1 && d[0] == s[1])
                name = d[1];
        names->push_back(name);
    }
    return true;
}

int pulse_streams_on(const pulse_server *ps, const char *kind, const std::string &device)
{
    std::vector<std::string> names;
    if (!pulse_stream_devices(ps, kind, &names))
        return -1;
    return (int)std::count(names.begin(), names.end(), device);
}
