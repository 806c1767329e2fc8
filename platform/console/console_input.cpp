// DOS direct console input, where the screen and the keyboard meet: the console is brought up
// to date before the keyboard waits, so neither of the two calls the other.
#include "platform/console/console_input.h"

#include "platform/console/console.h"
#include "platform/console/keyboard.h"

int dos_direct_console_input()
{
    if (!keyboard_scan_code_pending()) {
        console_before_key_wait();
        console_show_prompt_on_stderr();
    }
    return keyboard_read_character();
}
