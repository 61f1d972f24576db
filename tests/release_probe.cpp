// A user's program built without debug info that stops in a batch, so a test can see that the
// trace still names the program's own function that made the call.
#include <array>
#include <cstddef>

#include "vyk_jobs.hpp"

[[gnu::noinline]] void measureTooFew(std::size_t count) {
    const std::array<vyk_kernel::HomVec4, 2> points{};
    std::array<double, 1> distances{};
    vyk_jobs::computeFsDistanceBatch({points, points, distances}, 0, count);
    asm volatile("");  // keeps the call above from becoming a tail call
}

int main(int argc, char**) { measureTooFew(static_cast<std::size_t>(argc) + 1); }
