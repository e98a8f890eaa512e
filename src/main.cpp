#include "cmd/root.h"

int main(int argc, char** argv) { return vrn::cmd::Execute(argc, argv); }
