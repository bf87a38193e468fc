// A WebSocket connection on the control/stream port: its thread, the client
// frame reader and the server's control-frame writer.
#pragma once
#include <stdint.h>
#include "server/slots.h"

#define WS_MAX_PAYLOAD 4194304u

enum {
    WS_OP_CONTINUATION = 0x0,
    WS_OP_TEXT = 0x1,
    WS_OP_BINARY = 0x2,
    WS_OP_CLOSE = 0x8,
    WS_OP_PING = 0x9,
    WS_OP_PONG = 0xA,
};

// Thread entry for one accepted connection; arg is its client_slot, whose fd
// the listener stored before creating the thread. Answers the request, and
// after an upgrade sets streaming (g_clientsLock) and reads frames. Its last
// act is client_teardown of the slot. Returns null.
void *client_thread(void *arg);
// Reads client frames on fd (the slot's socket) until the connection ends:
// a close frame (after its answer), end of stream or receive error, an
// unmasked frame, a 64-bit length above WS_MAX_PAYLOAD, or a failed
// allocation. Pong and close answers are written with ws_send_or_drop under
// slot->send_lock, and only while slot->fd still equals fd; a failed answer
// drops the client, and the next read ends the connection. The socket's only
// reader: the client thread of the slot; no lock may be held by the caller.
void ws_read_frames(client_slot *slot, int fd);
// One unmasked final frame, length in the shortest form, header and payload
// within one deadline of CLIENT_SEND_TIMEOUT_MS from the call. 0 when both
// went out whole, else -1 (the payload is not sent after a failed header;
// errno EAGAIN when the deadline passed). Any thread; takes no lock: a
// caller writing to a streaming slot holds its send_lock.
int ws_send_frame(int fd, int opcode, const uint8_t *payload, uint64_t len);
// ws_send_frame to slot->fd; when the frame does not go out whole, drops the
// client: streaming cleared (under g_clientsLock) and the socket shut down in
// both directions, not closed (the slot's own thread ends the connection and
// tears it down). 0 or -1. The caller holds slot->send_lock and has checked
// that slot->fd is still the connection it writes for. The client thread's
// pong and close replies.
int ws_send_or_drop(client_slot *slot, int opcode, const uint8_t *payload, uint64_t len);
// The broadcaster's audio frame (a binary frame of len bytes) to slot->fd,
// within min(CLIENT_SEND_TIMEOUT_MS, what is left of the slot's
// CLIENT_HOLD_ALLOWANCE_MS); the time the send took is charged to slot->hold.
// A frame that does not go out whole in that time drops the client as
// ws_send_or_drop does. 0 or -1. Same caller duties as ws_send_or_drop.
int ws_send_audio_or_drop(client_slot *slot, const uint8_t *frame, uint64_t len);
// The hold record of one connection. Reset: nothing held, the whole allowance
// left. Left: ms of CLIENT_HOLD_ALLOWANCE_MS not yet used in the window that
// ends at now_ms (0 when used up). Add: charges ms of waiting at now_ms.
// now_ms is xn_now_ms(), never decreasing between calls on one record; a
// record whose newest second is older than the window counts as empty. The
// caller holds the slot's send_lock (or owns the record alone).
void client_hold_reset(client_hold *h);
int client_hold_left(client_hold *h, long long now_ms);
void client_hold_add(client_hold *h, long long now_ms, long long ms);
// Hands len >= 1 binary payload bytes to playback_push as one continuous
// s16le stream: a pending carry byte is the low half of the first sample, and
// an odd last byte becomes the new carry. Takes g_playbackLock through
// playback_push, so the caller must not hold g_playbackLock.
void client_audio(const uint8_t *payload, uint64_t len, uint8_t *carry_byte, int *has_carry);
