/*
 * Reads the server's streams from pactl output. rows_of splits "list short" text into
 * tab-separated fields. stream_rows joins each stream's device index (field 1) to the device
 * listing to get the device's name. pulse_stream_devices, pulse_streams_on and pulse_streams all
 * derive their results from that join. pulse_source_outputs parses the long "list source-outputs"
 * form by its tab indentation. pulse_sink_level_db records a sink's monitor through parec and
 * turns its RMS into dBFS, and pulse_noise_player only builds an argv.
 */
#include "support/pulse_streams.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <sstream>

#include "support/signal_match.h"
#include "support/test_env.h"

// The tab-separated fields of each line of text.
static std::vector<std::vector<std::string>> rows_of(const std::string &text)
{
    // An empty line gives an empty row.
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

// The stream rows of kind ("index, device index, client, driver, format")
// with their device's name; false when pactl fails.
static bool stream_rows(const pulse_server *ps, const char *kind, std::vector<std::vector<std::string>> *rows,
                        std::vector<std::string> *names)
{
    // Any kind other than "sink-inputs" is matched against the list of sources.
    bool playback = strcmp(kind, "sink-inputs") == 0;
    std::string devices, streams;
    // Both listings must succeed, or nothing is returned.
    if (pulse_pactl(ps, {"list", "short", playback ? "sinks" : "sources"}, &devices) != 0 ||
        pulse_pactl(ps, {"list", "short", kind}, &streams) != 0)
        return false;
    // A device row is "index, name, ...".
    std::vector<std::vector<std::string>> device_rows = rows_of(devices);
    rows->clear();
    names->clear();
    // Rows with fewer than two fields are skipped. A stream whose device index is not listed keeps
    // the name "".
    for (const auto &s : rows_of(streams)) {
        if (s.size() < 2)
            continue;
        std::string name;
        for (const auto &d : device_rows)
            if (d.size() > 1 && d[0] == s[1])
                name = d[1];
        // rows and names stay parallel: entry i of each describes the same stream.
        rows->push_back(s);
        names->push_back(name);
    }
    return true;
}

bool pulse_stream_devices(const pulse_server *ps, const char *kind, std::vector<std::string> *names)
{
    std::vector<std::vector<std::string>> rows;
    return stream_rows(ps, kind, &rows, names);
}

int pulse_streams_on(const pulse_server *ps, const char *kind, const std::string &device)
{
    std::vector<std::string> names;
    if (!pulse_stream_devices(ps, kind, &names))
        return -1;
    // Counts exact name matches, for example 2 when two sink inputs are on "speakers".
    return (int)std::count(names.begin(), names.end(), device);
}

std::vector<stream_row> pulse_streams(const pulse_server *ps, const char *kind)
{
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> names;
    std::vector<stream_row> out;
    if (!stream_rows(ps, kind, &rows, &names))
        return out;
    for (size_t i = 0; i < rows.size(); i++)
        out.push_back({names[i], rows[i].size() > 4 ? rows[i][4] : ""});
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
        // A header such as "Source Output #12" starts a new entry. Its 15-character prefix is
        // skipped and strtoul reads 12.
        if (line.rfind("Source Output #", 0) == 0) {
            list.emplace_back();
            list.back().index = (uint32_t)strtoul(line.c_str() + 15, nullptr, 10);
            continue;
        }
        // Lines before the first header are ignored.
        if (list.empty())
            continue;
        size_t start = line.find_first_not_of('\t');
        if (start == std::string::npos)
            continue;
        std::string body = line.substr(start);
        // One leading tab marks a top-level attribute such as Mute, and two tabs mark a property
        // line.
        if (start == 1 && body.rfind("Mute: ", 0) == 0) {
            list.back().mute = body.substr(6) == "yes";
        } else if (start == 2) {
            // For the line a = "b" (size 7), eq is 1, so the value is substr(5, 1), "b", and the
            // closing quote is dropped.
            size_t eq = body.find(" = \"");
            if (eq != std::string::npos && body.size() > eq + 4)
                list.back().props[body.substr(0, eq)] = body.substr(eq + 4, body.size() - eq - 5);
        }
    }
    return list;
}

source_output pulse_find_source_output(const pulse_server *ps, const std::string &key, const std::string &value)
{
    // Returns the first match in pactl's listing order.
    for (const auto &so : pulse_source_outputs(ps)) {
        auto it = so.props.find(key);
        if (it != so.props.end() && it->second == value)
            return so;
    }
    // A default-constructed entry has index UINT32_MAX, which means not found.
    return source_output();
}

double pulse_sink_level_db(const pulse_server *ps, const std::string &sink, int ms)
{
    // parec loses what it holds when a signal ends it: it is ended by the
    // pipe instead, once head has the bytes. The time-out only bounds a
    // recorder that gets nothing.
    size_t skip = 16000 / 5 * 2;   // 200 ms
    // Each millisecond is 16 samples × 2 bytes = 32 bytes. With the default of 800 ms, the total
    // is 6400 + 25600 = 32000 bytes.
    size_t bytes = skip + (size_t)ms * 32;
    std::string raw;
    // The monitor name is passed to sh as $1 rather than spliced into the command text, and
    // "timeout 20" bounds the whole pipeline.
    run_command({"timeout", "20", "sh", "-c",
                 "parec --device=\"$1\" --raw --format=s16le --rate=16000 --channels=1 --latency-msec=20 "
                 "2>/dev/null | head -c " + std::to_string(bytes),
                 "sh", sink + ".monitor"},
                &raw, pulse_env(ps));
    // At least one more sample beyond the skipped part is needed. Otherwise the result is -200.
    if (raw.size() <= skip + 2)
        return -200;
    // An odd trailing byte is dropped by the division by 2.
    std::vector<int16_t> samples((raw.size() - skip) / 2);
    memcpy(samples.data(), raw.data() + skip, samples.size() * 2);
    double r = rms(to_float(samples));
    // An RMS of 1.0 gives 0 dB and 0.1 gives -20 dB, while silence gives -200 instead of minus
    // infinity.
    return r > 1e-10 ? 20 * log10(r) : -200;
}

std::vector<std::string> pulse_noise_player(const std::string &sink)
{
    std::vector<std::string> argv = {"pacat", "--raw", "--format=s16le", "--rate=48000", "--channels=2"};
    // With an empty sink, no --device is given, so pacat plays on the default sink, "speakers" on
    // the private server.
    if (!sink.empty())
        argv.push_back("--device=" + sink);
    argv.push_back("/dev/urandom");
    return argv;
}
