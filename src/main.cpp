/*
 * Passes the command line unchanged to runMain, whose result becomes the process's exit status.
 */
#include "driver/run.h"

int main(int argc, char** argv) { return pelko::runMain(argc, argv); }
