#pragma once
// The interface every agent kind implements.
#include <string>

namespace vorn {

class Agent {
public:
    virtual ~Agent() = default;
    virtual std::string id() const = 0;
};

}  // namespace vorn
