#include "cli.h"

int main(int argc, char** argv) { return vrn::backend::run_cli(argc, argv); }
