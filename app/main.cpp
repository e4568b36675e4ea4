/*
 * Entry point: passes the command line to RunUpdater and exits with its result.
 */
#include "app/Application.h"

int main(int argc, char* argv[]) { return RunUpdater(argc, argv); }
