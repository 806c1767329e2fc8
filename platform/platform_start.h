// The platform layer's start-up, which the program calls first thing.
#pragma once

// Install the host signal handlers, once, at process start before anything else (the terminal
// included): the interrupts' (Ctrl-C and Ctrl-Break) with the console's listeners, then the
// terminal side's. Idempotent.
void platform_start();
