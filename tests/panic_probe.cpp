// Stops the program from a named function, so a test can read the trace of a static binary.
#include <cstddef>

#include "platform/contract.hpp"

[[gnu::noinline]] void probeIndexStop(std::size_t index) {
    vyk_platform::checkIndex(index, 3);
    asm volatile("");  // keeps the call above from becoming a tail call
}

int main(int argc, char**) { probeIndexStop(static_cast<std::size_t>(argc) + 4); }
