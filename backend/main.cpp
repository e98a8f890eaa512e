/*
 * Hands the command line to RunCli and returns its exit status.
 */
#include "cli.h"

int main(int argc, char** argv) { return vrn::backend::RunCli(argc, argv); }
