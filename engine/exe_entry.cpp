// Where an EXE file starts running, as a file offset.
#include "engine/engine.h"

int32_t exe_entry_offset(int16_t header_paragraphs, int16_t initial_cs, uint16_t initial_ip)
{
    // Both paragraph counts are signed and added without wrapping at 16 bits: an initial CS of
    // 8000h or more points below the load module, and a large sum keeps every bit of the product.
    int32_t paragraphs = int32_t(header_paragraphs) + int32_t(initial_cs);
    return paragraphs * 16 + int32_t(initial_ip);
}
