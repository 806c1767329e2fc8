// The command line: switches, the report and zoo files, the target.
#pragma once

// Fill the run state's switches and target from argv, creating the report and zoo files asked
// for. 0 on success, -1 (after the bell and the usage text) without a target.
int parse_command_line(int argc, char** argv);
