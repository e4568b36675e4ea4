// The program's run: parse, prepare the store directory, run the commands in their fixed order.
#pragma once

// Returns the process exit code: 0 on success, 1 on failure.
int RunUpdater(int argc, char* argv[]);
