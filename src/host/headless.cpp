#include "host/headless.hpp"

namespace vorn {
int run_headless(Core&, std::uint16_t) { return 1; }
}  // namespace vorn
