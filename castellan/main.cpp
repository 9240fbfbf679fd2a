#include "CastellanMain.h"

int main(int argc, char* argv[]) { return RunCastellan(argc, argv); }
