// Placeholder: replaced by the real implementation.
#include "server/session.h"


void * client_thread(void *arg)
{
    return nullptr;
}

void ws_read_frames(client_slot *slot, int fd)
{
}

int ws_send_frame(int fd, int opcode, const uint8_t *payload, uint64_t len)
{
    return (int)-1;
}

void client_audio(const uint8_t *payload, uint64_t len, uint8_t *carry_byte, int *has_carry)
{
}
