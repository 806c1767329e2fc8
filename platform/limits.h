// The sizes that matter to the scanner, each with the reason for it.
#pragma once

// Bytes read from a program's entry point: enough for any decryptor loop and pattern.
constexpr int SCAN_BUFFER_BYTES = 8192;
// The walk's directory and full path buffers, the target, report and zoo names: 127 characters.
constexpr int PATH_TEXT_CHARS = 127;
// A directory whose DOS path would be longer than this is never made current (the walk's
// directory buffer keeps room for one more "\\" and 8.3 name below it).
constexpr int DIRECTORY_PATH_CHARS = 110;
// The target once made absolute.
constexpr int TARGET_PATH_CHARS = 125;
// A current directory as the run state keeps it, drive letter included.
constexpr int SAVED_DIRECTORY_CHARS = 126;
// A DOS name in 8.3 form with its dot.
constexpr int DOS_NAME_CHARS = 12;
// The PC text screen in the modes the scanner uses.
constexpr int SCREEN_COLUMNS = 80;
constexpr int SCREEN_ROWS = 25;
// The BIOS keyboard buffer holds 15 keys.
constexpr int KEYBOARD_BUFFER_KEYS = 15;
