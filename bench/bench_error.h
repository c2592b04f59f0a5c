// A bench that cannot be built as its settings ask (a device that cannot be reached, a feature this
// build lacks). Bench's constructor throws it; the message is one line naming the device and the
// reason, fit for the standard error as it is.
#pragma once

#include <stdexcept>
#include <string>

namespace bench {

class BenchError : public std::runtime_error {
public:
    explicit BenchError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace bench
