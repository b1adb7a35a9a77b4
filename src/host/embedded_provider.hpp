#pragma once
// The interface built into this program, as both hosts serve it.
#include <memory>

#include "host/assets.hpp"

namespace vorn {

// The embedded interface; the one-page stand-in when this build carries none.
std::shared_ptr<const AssetProvider> interface_assets();

}  // namespace vorn
