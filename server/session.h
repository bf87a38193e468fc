// A WebSocket connection on the control/stream port: its thread, the client
// frame reader and the server's control-frame writer.
#pragma once
#include <stdint.h>
#include "server/slots.h"

#define WS_MAX_PAYLOAD 4194304u

// Thread entry for one accepted connection; arg is its client_slot.
void *client_thread(void *arg);
// Reads client frames on slot's socket until the connection ends.
void ws_read_frames(client_slot *slot, int fd);
// One unmasked final frame; 0 when header and payload went out whole, else -1.
int ws_send_frame(int fd, int opcode, const uint8_t *payload, uint64_t len);
// Hands binary payload bytes to playback_push as a continuous s16 stream.
void client_audio(const uint8_t *payload, uint64_t len, uint8_t *carry_byte, int *has_carry);
