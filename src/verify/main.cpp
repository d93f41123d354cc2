/*
 * Hands the command line to runVerifierMain and returns its exit code.
 */
#include "verify/verifier_run.h"

int main(int argc, char** argv) { return pelko::verify::runVerifierMain(argc, argv); }
