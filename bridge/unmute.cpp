// PulseAudio stream properties, and the un-mute of the bridge's capture
// stream (its source output) right after the capture device is initialised.
//
// Threads: only the control-request thread running a Start, holding
// g_controlLock, so one run at a time touches the environment or libpulse.
// Each connection (a private pa_mainloop and pa_context) lives within one
// phase of one run and is driven only by this thread's blocking iterations;
// pa_unmute_find_cb runs inside them and writes only the query's record.
//
// Every wait is bounded by 5000 main-loop iterations rather than by time: a
// live server answers each request in a handful of iterations, a dead one
// fails the context, which ends the wait at once.
//
// Deliberately not done: nothing here fails a Start. And no stream is ever
// reported as already un-muted without the server saying that its mute flag
// is 0: the final step reads the flag instead of trusting the name.
#include "bridge/unmute.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <pulse/def.h>
#include <pulse/operation.h>
#include <pulse/proplist.h>

#include "bridge/activate.h"
#include "bridge/log.h"
#include "miniaudio.h"

// miniaudio defines its bounded string copy with the implementation but does
// not declare it in the header's API part.
extern "C" int ma_strncpy_s(char *dst, size_t dst_size, const char *src, size_t count);

static const char APP_NAME[] = "sonquell";
static const char UNMUTE_NOTE[] =
    "note: could not confirm the capture stream is un-muted; "
    "if capture is silent, check its volume/mute control";

// One connection to the sound server: a private main loop and its context.
struct unmute_conn {
    pa_mainloop *loop;
    pa_context *ctx;
};

void set_stream_properties(void)
{
    char tag[64];
    snprintf(tag, sizeof tag, "sonquell-%ld", (long)getpid());
    // overwrite 0: the user's own values win, and the first Start's tag stays
    // for the life of the process.
    setenv("PULSE_PROP_application.name", APP_NAME, 0);
    setenv("PULSE_PROP_application.process.id", tag, 0);
    setenv("PULSE_PROP_media.role", tag, 0);
    setenv("PULSE_PROP_mute", "1", 0);
}

int pa_unmute_context_ready(pa_mainloop *m, pa_context *c)
{
    // Never spawn a sound server: un-muting is not worth starting one.
    if (pa_context_connect(c, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return 0;
    for (int i = 0; i < 5000; i++) {
        pa_context_state_t st = pa_context_get_state(c);
        if (st == PA_CONTEXT_READY)
            return 1;
        if (st != PA_CONTEXT_CONNECTING && st != PA_CONTEXT_AUTHORIZING &&
            st != PA_CONTEXT_SETTING_NAME)
            return 0;
        if (pa_mainloop_iterate(m, 1, nullptr) < 0)
            return 0;
    }
    return 0;
}

int pa_unmute_operation_ok(pa_mainloop *m, pa_operation *op)
{
    if (op == nullptr)
        return 0;
    for (int i = 0; i < 5000 && pa_operation_get_state(op) == PA_OPERATION_RUNNING; i++) {
        if (pa_mainloop_iterate(m, 1, nullptr) < 0)
            break;
    }
    int done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return done;
}

void pa_unmute_find_cb(pa_context *c, const pa_source_output_info *info, int eol, void *userdata)
{
    (void)c;
    unmute_match *m = (unmute_match *)userdata;
    if (eol != 0 || info == nullptr)
        return;
    const char *name = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_NAME);
    const char *role = pa_proplist_gets(info->proplist, PA_PROP_MEDIA_ROLE);
    const char *mark = pa_proplist_gets(info->proplist, "mute");

    if (name == nullptr) {
        // Some servers (and PipeWire's pulse layer) create the stream without
        // the client's properties; take it only when nothing named matched.
        if (!m->accept_unnamed)
            return;
    } else {
        if (strcmp(name, m->app_name) != 0)
            return;
        if (m->role != nullptr && (role == nullptr || strcmp(role, m->role) != 0))
            return;
        // The tag tells this process's stream apart from another instance's
        // with the same name and role; the last such one in the list wins.
        if (mark != nullptr && m->tag != nullptr && strcmp(mark, m->tag) == 0) {
            m->index = info->index;
            m->tag_matched = 1;
            m->muted = info->mute ? 1 : 0;
            return;
        }
    }
    if (m->index == PA_INVALID_INDEX) {
        m->index = info->index;
        m->muted = info->mute ? 1 : 0;
    }
}

static void unmute_ack_cb(pa_context *c, int success, void *userdata)
{
    (void)c;
    *(int *)userdata = success;
}

// Fresh record for one query. The set-ups used:
//   role query       role, no tag, named only   (confirmation)
//   search pass 1    role, tag,    named only
//   search pass 2    role, tag,    unnamed too
//   name-only query  any role, no tag, named only (confirmation)
//   mute query       any role, no tag, unnamed too (final step: reads the flag
//                    of the chosen one, which is named "sonquell" or unnamed)
static void match_setup(unmute_match *m, const char *role, const char *tag, int accept_unnamed)
{
    m->app_name = APP_NAME;
    m->role = role;
    m->tag = tag;
    m->accept_unnamed = accept_unnamed;
    m->index = PA_INVALID_INDEX;
    m->tag_matched = 0;
    m->muted = -1;
}

static void unmute_disconnect(unmute_conn *conn)
{
    if (conn->ctx != nullptr) {
        pa_context_disconnect(conn->ctx);
        pa_context_unref(conn->ctx);
        conn->ctx = nullptr;
    }
    if (conn->loop != nullptr) {
        pa_mainloop_free(conn->loop);
        conn->loop = nullptr;
    }
}

// 0 = connected and ready; -1 = failed, with everything torn down.
static int unmute_connect(unmute_conn *conn)
{
    conn->loop = pa_mainloop_new();
    conn->ctx = nullptr;
    if (conn->loop == nullptr)
        return -1;
    conn->ctx = pa_context_new(pa_mainloop_get_api(conn->loop), APP_NAME);
    if (conn->ctx == nullptr || !pa_unmute_context_ready(conn->loop, conn->ctx)) {
        unmute_disconnect(conn);
        return -1;
    }
    return 0;
}

// PULSE_SOURCE_OUTPUT_INDEX as a whole base-10 number 0..4294967294 (the
// all-ones value is libpulse's "no index"). 1 = valid, stored in *out.
static int parse_index(const char *text, uint32_t *out)
{
    if (text == nullptr || text[0] == '\0')
        return 0;
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || v < 0 || v > 4294967294LL)
        return 0;
    *out = (uint32_t)v;
    return 1;
}

// The given index is used only when the role cannot find our stream and the
// source output at that index does carry our application name: an index
// from the environment may be stale or belong to someone else.
static int confirm_given_index(const char *role, uint32_t given)
{
    unmute_conn conn;
    if (unmute_connect(&conn) != 0)
        return 0;
    unmute_match m;
    match_setup(&m, role, nullptr, 0);
    int done = pa_unmute_operation_ok(
        conn.loop, pa_context_get_source_output_info_list(conn.ctx, pa_unmute_find_cb, &m));
    int confirmed = 0;
    if (!done || m.index == PA_INVALID_INDEX) {
        match_setup(&m, nullptr, nullptr, 0);
        done = pa_unmute_operation_ok(
            conn.loop,
            pa_context_get_source_output_info(conn.ctx, given, pa_unmute_find_cb, &m));
        confirmed = done && m.index == given;
    }
    unmute_disconnect(&conn);
    return confirmed;
}

// Search pass 1 (named, tag preferred), then pass 2 (unnamed accepted).
// PA_INVALID_INDEX when a listing was not done or nothing matched.
static uint32_t search_stream(unmute_conn *conn, const char *role, const char *tag)
{
    unmute_match m;
    match_setup(&m, role, tag, 0);
    if (!pa_unmute_operation_ok(conn->loop, pa_context_get_source_output_info_list(
                                                conn->ctx, pa_unmute_find_cb, &m)))
        return PA_INVALID_INDEX;
    if (m.index != PA_INVALID_INDEX)
        return m.index;
    match_setup(&m, role, tag, 1);
    if (!pa_unmute_operation_ok(conn->loop, pa_context_get_source_output_info_list(
                                                conn->ctx, pa_unmute_find_cb, &m)))
        return PA_INVALID_INDEX;
    return m.index;
}

void unmute_capture_stream(void)
{
    // An uninitialised device has no context to ask; its name stays empty.
    char device_name[256] = "";
    ma_device_info info;
    if (ma_device_get_state(&g_captureDevice) != ma_device_state_uninitialized &&
        ma_device_get_info(&g_captureDevice, ma_device_type_capture, &info) == MA_SUCCESS)
        ma_strncpy_s(device_name, sizeof device_name, info.name, (size_t)-1);
    const char *role = getenv("PULSE_PROP_media.role");
    const char *given_text = getenv("PULSE_SOURCE_OUTPUT_INDEX");

    // This is for capturing the system output through the sound server, whose
    // monitor sources miniaudio names "Monitor of ..."; any other capture
    // device is left alone.
    if (strstr(device_name, "Monitor") == nullptr)
        return;
    if (role == nullptr || role[0] == '\0') {
        log_msg("%s", UNMUTE_NOTE);
        return;
    }

    uint32_t given = PA_INVALID_INDEX;
    int confirmed = 0;
    if (parse_index(given_text, &given))
        confirmed = confirm_given_index(role, given);

    unmute_conn conn;
    if (unmute_connect(&conn) != 0) {
        log_msg("%s", UNMUTE_NOTE);
        return;
    }

    uint32_t idx = given;
    if (!confirmed) {
        const char *tag = getenv("PULSE_PROP_mute");
        if (tag != nullptr && tag[0] == '\0')
            tag = nullptr;
        idx = search_stream(&conn, role, tag);
        if (idx == PA_INVALID_INDEX) {
            unmute_disconnect(&conn);
            log_msg("%s", UNMUTE_NOTE);
            return;
        }
    }

    // Ask the server for the stream's own mute flag: the name alone says
    // nothing about it, and a stream the server muted (a remembered mute of
    // an earlier run, for example) must not be reported as already un-muted.
    unmute_match m;
    match_setup(&m, nullptr, nullptr, 1);
    int known = pa_unmute_operation_ok(
                    conn.loop,
                    pa_context_get_source_output_info(conn.ctx, idx, pa_unmute_find_cb, &m)) &&
                m.index == idx;
    if (known && m.muted == 0) {
        unmute_disconnect(&conn);
        log_msg("capture stream already un-muted");
        return;
    }

    // libpulse completes the operation even when the server refuses the
    // request (a stream that vanished meanwhile); only the reply's success
    // flag tells that the mute flag was really cleared.
    int success = 0;
    int done = pa_unmute_operation_ok(
        conn.loop, pa_context_set_source_output_mute(conn.ctx, idx, 0, unmute_ack_cb, &success));
    unmute_disconnect(&conn);
    if (done && success)
        log_msg("capture stream un-muted (mute=0 set on source output)");
    else
        log_msg("%s", UNMUTE_NOTE);
}
