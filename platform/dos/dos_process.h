// Process exit and exit-time hooks.
#pragma once

// Register a hook that runs once when the process ends through exit() (the C library's atexit);
// in test mode hooks are only recorded.
int dos_register_exit_hook(void (*hook)());
// End the process with the low byte of status, through the ordinary exit path.
[[noreturn]] void dos_exit(int status);
// From inside an exit hook, where exit must not run again: end the process at once with the
// low byte of status, the C library's streams written out, the hooks not yet run skipped.
[[noreturn]] void dos_exit_from_hook(int status);

// Tests: record hooks instead of registering them, so a test can run them itself.
void dos_process_test_mode(int on);
// Tests: run and forget the recorded hooks, last registered first.
void dos_run_exit_hooks();
