// A WebSocket connection on the control/stream port: its thread, the client
// frame reader and the server's control-frame writer.
#pragma once
#include <stdint.h>
#include "server/slots.h"

#define WS_MAX_PAYLOAD 4194304u

// Thread entry for one accepted connection; arg is its client_slot, whose fd
// the listener stored before creating the thread. Answers the request, and
// after an upgrade sets streaming (g_clientsLock) and reads frames. Its last
// act is client_teardown of the slot. Returns null.
void *client_thread(void *arg);
// Reads client frames on fd (the slot's socket) until the connection ends:
// a close frame (after its answer), end of stream or receive error, an
// unmasked frame, a 64-bit length above WS_MAX_PAYLOAD, or a failed
// allocation. Pong and close answers are written under slot->send_lock, and
// only while slot->fd still equals fd. The socket's only reader: the client
// thread of the slot; no lock may be held by the caller.
void ws_read_frames(client_slot *slot, int fd);
// One unmasked final frame, length in the shortest form. 0 when header and
// payload went out whole, else -1 (the payload is not sent after a failed
// header). Any thread; takes no lock: a caller writing to a streaming slot
// holds its send_lock.
int ws_send_frame(int fd, int opcode, const uint8_t *payload, uint64_t len);
// Hands len >= 1 binary payload bytes to playback_push as one continuous
// s16le stream: a pending carry byte is the low half of the first sample, and
// an odd last byte becomes the new carry. Takes g_playbackLock through
// playback_push, so the caller must not hold g_playbackLock.
void client_audio(const uint8_t *payload, uint64_t len, uint8_t *carry_byte, int *has_carry);
