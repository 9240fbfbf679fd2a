// The captioning engine `tarrow`: start-up, then the run loop on the main
// thread for the rest of the process's life. The process ends only in
// exit_program_now (ExitPath.h).

#include "TarrowMain.h"

int main(int argc, char* argv[]) { return tarrow_main(argc, argv); }
