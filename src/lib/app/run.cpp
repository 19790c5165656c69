#include "lib/app/run.hpp"

namespace quillet {

int run() { return 0; }

}  // namespace quillet
