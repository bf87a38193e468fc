#include "support/pulse_streams.h"

#include <stdlib.h>
#include <string.h>

#include <sstream>

static std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string l;
    while (std::getline(ss, l))
        if (!l.empty())
            out.push_back(l);
    return out;
}

static std::vector<std::string> tab_fields(const std::string &line)
{
    std::vector<std::string> f;
    size_t pos = 0;
    for (;;) {
        size_t t = line.find('\t', pos);
        f.push_back(line.substr(pos, t == std::string::npos ? std::string::npos : t - pos));
        if (t == std::string::npos)
            return f;
        pos = t + 1;
    }
}

std::vector<stream_row> pulse_streams(const pulse_server *ps, const char *kind)
{
    bool sinks = strcmp(kind, "sink-inputs") == 0;
    std::string devices, streams;
    pulse_pactl(ps, {"list", "short", sinks ? "sinks" : "sources"}, &devices);
    pulse_pactl(ps, {"list", "short", kind}, &streams);
    std::vector<stream_row> out;
    for (const auto &l : split_lines(streams)) {
        std::vector<std::string> f = tab_fields(l);
        if (f.size() < 5)
            continue;
        stream_row r{"#" + f[1], f[4]};
        for (const auto &d : split_lines(devices)) {
            std::vector<std::string> df = tab_fields(d);
            if (df.size() > 1 && df[0] == f[1])
                r.device = df[1];
        }
        out.push_back(r);
    }
    return out;
}

std::vector<source_output> pulse_source_outputs(const pulse_server *ps)
{
    std::string out;
    std::vector<source_output> list;
    if (pulse_pactl(ps, {"list", "source-outputs"}, &out) != 0)
        return list;
    std::stringstream ss(out);
    std::string line;
    while (std::getline(ss, line)) {
        if (line.rfind("Source Output #", 0) == 0) {
            list.emplace_back();
            list.back().index = (uint32_t)strtoul(line.c_str() + 15, nullptr, 10);
            continue;
        }
        if (list.empty())
            continue;
        size_t start = line.find_first_not_of('\t');
        if (start == std::string::npos)
            continue;
        std::string body = line.substr(start);
        if (start == 1 && body.rfind("Mute: ", 0) == 0) {
            list.back().mute = body.substr(6) == "yes";
        } else if (start == 2) {
            size_t eq = body.find(" = \"");
            if (eq != std::string::npos && body.size() > eq + 4)
                list.back().props[body.substr(0, eq)] = body.substr(eq + 4, body.size() - eq - 5);
        }
    }
    return list;
}

source_output pulse_find_source_output(const pulse_server *ps, const std::string &key, const std::string &value)
{
    for (const auto &so : pulse_source_outputs(ps)) {
        auto it = so.props.find(key);
        if (it != so.props.end() && it->second == value)
            return so;
    }
    return source_output();
}
