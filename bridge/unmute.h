// PulseAudio stream properties and the un-mute of the bridge's capture stream.
#pragma once
#include <stdint.h>

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>

// Puts PULSE_PROP_* for this process into the environment with overwrite 0
// (existing values kept): application.name "sonquell", application.process.id
// and media.role "sonquell-<pid>", mute "1". Start thread, under
// g_controlLock (setenv: no other thread may read the environment meanwhile).
void set_stream_properties(void);
// Finds the bridge's source output and clears its mute flag unless the server
// says it is not muted; logs exactly one of its outcomes (or nothing for a
// device name without "Monitor"). Never fails Start. Start thread, under
// g_controlLock, after g_captureDevice was initialised (monitor capture only).
void unmute_capture_stream(void);

// The search record of one source-output query, filled by pa_unmute_find_cb.
struct unmute_match {
    const char *app_name;   // required "application.name" ("sonquell")
    const char *role;       // required "media.role", or null = any
    const char *tag;        // "mute" property value preferred, or null
    int accept_unnamed;     // also take a source output without application.name
    uint32_t index;         // found, or PA_INVALID_INDEX
    int tag_matched;        // the one found carries the tag
    int muted;              // mute flag of the one found; -1 while none
};

// Connects c (no autospawn) and drives m until ready: 1 = ready, 0 = failed
// or not ready within 5000 iterations. Tears nothing down.
int pa_unmute_context_ready(pa_mainloop *m, pa_context *c);
// Drives m until op leaves running (at most 5000 iterations); releases op.
// 1 = done, 0 = cancelled, unfinished, or op null.
int pa_unmute_operation_ok(pa_mainloop *m, pa_operation *op);
// libpulse source-output callback; userdata is the query's unmute_match.
// Runs inside pa_mainloop_iterate on the caller's thread.
void pa_unmute_find_cb(pa_context *c, const pa_source_output_info *info, int eol, void *userdata);
