// BIOS video requests (INT 10h) that the scanner makes: display combination, EGA information
// and the blink / bright-background toggle.
//
// The display found: when standard output is a terminal, TERM is not "dumb" and NO_COLOR is
// unset, a VGA with a colour display in mode 3; otherwise a monochrome adapter in mode 7.
#pragma once
#include <cstdint>

struct bios_registers {
    uint16_t ax;
    uint16_t bx;
    uint16_t cx;
    uint16_t dx;
};

// Issue INT 10h with the registers given; the answer comes back in them.
//   AX = 1A00h: display combination; AL = 1Ah when supported, BL = active display code
//               (08h VGA with colour display, 01h monochrome adapter, ...).
//   AX = 1200h, BL = 10h: EGA information; BL unchanged when no EGA or later, BH = 1 mono.
//   AX = 1003h, BX = 0: blinking off, bright backgrounds on; BX = 1: blinking on.
void bios_video(bios_registers* registers);
// Blinking on (1) or off (0), as the last 1003h request left it; on at start.
int bios_video_blinking();

enum video_display {
    VIDEO_VGA_COLOUR,
    VIDEO_EGA_COLOUR,
    VIDEO_CGA_COLOUR,
    VIDEO_MONOCHROME,
};

// Tests: answer the video requests as display does (blinking back on). The program never calls
// this.
void video_choose_display(video_display display);
// The text mode the display starts in: 3 for a colour display, 7 for the monochrome adapter.
int video_starting_mode();
// Blinking on, as at start (console_reset_for_test).
void video_reset_blinking();
