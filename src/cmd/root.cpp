#include "cmd/root.h"

namespace vrn::cmd {

int Execute(int, char**) { return 1; }

}  // namespace vrn::cmd
