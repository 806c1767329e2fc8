// The BIOS video requests the scanner makes (INT 10h), answered from the display found on the
// host: a colour terminal is a VGA with a colour display, anything else a monochrome adapter.
#include "platform/console/video_bios.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

struct video_state_record {
    int chosen;          // a display was found or chosen by a test
    video_display display;
    int blinking;        // the attribute's top bit blinks (1) or brightens the background (0)
};

video_state_record video_state = {0, VIDEO_MONOCHROME, 1};

video_display found_display()
{
    const char* term = getenv("TERM");
    if (isatty(STDOUT_FILENO) && term && *term && strcmp(term, "dumb") != 0 && !getenv("NO_COLOR"))
        return VIDEO_VGA_COLOUR;
    return VIDEO_MONOCHROME;
}

video_display current_display()
{
    if (!video_state.chosen) {
        video_state.chosen = 1;
        video_state.display = found_display();
    }
    return video_state.display;
}

int ega_or_later(video_display display)
{
    return display == VIDEO_VGA_COLOUR || display == VIDEO_EGA_COLOUR;
}

}  // namespace

void bios_video(bios_registers* registers)
{
    if (!registers)
        return;
    video_display display = current_display();
    switch (registers->ax) {
    case 0x1A00:
        // Display combination: only a VGA knows this call; older adapters leave AL alone.
        if (display == VIDEO_VGA_COLOUR) {
            registers->ax = 0x001A;
            registers->bx = 0x0008;  // active: VGA with colour display, no alternate
        }
        break;
    case 0x1200:
        // EGA information (BL = 10h): an EGA or later answers with its memory size in BL and
        // BH = 0 for a colour setting; a CGA or monochrome adapter leaves the registers alone.
        if ((registers->bx & 0xFF) == 0x10 && ega_or_later(display)) {
            registers->bx = 0x0003;  // BH 0 colour, BL 3: 256 KB
            registers->cx = 0x0009;  // feature bits 0, switches: enhanced colour display
        }
        break;
    case 0x1003:
        // Blink / intensity toggle, an EGA and VGA service.
        if (ega_or_later(display) && (registers->bx & 0xFF) <= 1)
            video_state.blinking = registers->bx & 0xFF;
        break;
    default:
        break;
    }
}

int bios_video_blinking()
{
    return video_state.blinking;
}

void video_choose_display(video_display display)
{
    video_state.chosen = 1;
    video_state.display = display;
    video_state.blinking = 1;
}

int video_starting_mode()
{
    return current_display() == VIDEO_MONOCHROME ? 7 : 3;
}

void video_reset_blinking()
{
    video_state.blinking = 1;
}
