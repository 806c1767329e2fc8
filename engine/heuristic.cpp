// The decryptor-loop heuristic: does the start of an entry region look like the decryption loop
// of a polymorphic virus? It works on raw bytes without decoding instructions. It looks for a
// JNZ (75 xx) with a backward displacement in the first 256 bytes. The JNZ must close a loop of
// at least 9 bytes that starts with a 16-bit MOV naming a key register, and the loop's body must
// combine that register with a word at [SI/DI/BP/BX + disp16].
//
// Worked example, a harmless loop shape at position 0:
//
//   00: 8B 87 00 10   MOV AX,[BX+1000h]   loading MOV: key register AX (ModR/M 87, reg 000)
//   04: 35 34 12      XOR AX,1234h
//   07: 89 87 00 10   MOV [BX+1000h],AX   decrypting op 89, ModR/M 87: mod 10, r/m BX, reg AX
//   0B: 43 43         INC BX; INC BX
//   0D: 75 F1         JNZ 00h             k = 256 - F1h = 15, target t = 0Dh + 2 - 15 = 0
//
// The JNZ at 0Dh leads back to the MOV at 00h. The body scan starts at 00h and checks 15
// positions. At 01h it meets 87, a possible XCHG, but the byte after it, 00, is no
// [register + disp16] form. At 07h it finds 89 87, whose reg field is the key AX, so the answer
// is 1. Change the store's ModR/M to 8F (reg CX) and the answer becomes 0.
#include <cstring>

#include "engine/engine.h"

namespace {

constexpr uint8_t JNZ_OPCODE = 0x75;

int is_segment_prefix(uint8_t c)
{
    return c == 0x2E || c == 0x26 || c == 0x3E || c == 0x36;
}

int is_decrypting_opcode(uint8_t c)
{
    return c == 0x89 || c == 0x87 || c == 0x33 || c == 0x31 || c == 0x2B || c == 0x29;
}

int reg_field(uint8_t modrm)
{
    return (modrm >> 3) & 7;
}

// mod = 10 with r/m SI, DI, BP or BX: a word at [register + 16-bit displacement].
int is_register_disp16(uint8_t modrm)
{
    uint8_t form = modrm & 0xC7;
    return form >= 0x84 && form <= 0x87;
}

// The loop closed by the 75 at position p: 1 when its shape matches. p is below 256, so every
// read here stays inside buffer[0..257].
int loop_matches(const uint8_t* buffer, int p)
{
    uint8_t d = buffer[p + 1];  // at or past count when p is the window's last byte, on purpose
    if (d < 0x80)
        return 0;
    int k = 256 - d;  // bytes from the target to the end of the 2-byte jump, 1 to 128
    int t = p + 2 - k;
    if (t < 0 || k < 9)
        return 0;
    // The length test above uses k before the prefix skip: a 9-byte prefixed loop passes.
    int i = t;
    uint8_t c = buffer[i];
    if (is_segment_prefix(c)) {
        i++;
        k--;
        c = buffer[i];
    }
    if (c < 0x80)
        return 0;
    int key;
    if (c == 0x89 || c == 0x8B)
        key = reg_field(buffer[i + 1]);
    else if (c >= 0xB8 && c <= 0xBF)
        key = c - 0xB8;
    else
        return 0;
    // The scan starts at the loading instruction itself and ends at p + 1, the displacement byte;
    // its last ModR/M read is buffer[p + 2], which may be a stale byte past the count.
    for (int j = i; j < i + k; j++) {
        if (!is_decrypting_opcode(buffer[j]))
            continue;
        uint8_t m = buffer[j + 1];
        if (is_register_disp16(m) && reg_field(m) == key)
            return 1;
    }
    return 0;
}

}  // namespace

int looks_like_mte_decryptor(const uint8_t* buffer, uint16_t count)
{
    if (count == 0)
        return 0;
    int window = count < 256 ? count : 256;
    int next = 0;
    while (next < window) {
        const void* found = memchr(buffer + next, JNZ_OPCODE, size_t(window - next));
        if (!found)
            return 0;
        int p = int(static_cast<const uint8_t*>(found) - buffer);
        next = p + 1;  // every later search resumes after this 75, whatever the outcome
        if (loop_matches(buffer, p))
            return 1;
    }
    return 0;
}
