// castellan from start to exit: start-up in its fixed order, the main loop,
// and the ordered shut-down. Returns the process's exit value (ExitValues.h).
#pragma once

int RunCastellan(int argc, char* argv[]);
