// A check program whose second check breaks a contract. The tests run it with stdout a file or a
// pipe, which stdio holds output back for until a flush, and read what it printed before the stop.
#include <array>
#include <span>

#include "checks/runner.hpp"
#include "platform/contract.hpp"

namespace {

void passes() { vyk_platform::expect(true); }
void stops() { vyk_platform::checkIndex(1, 1); }

constexpr vyk_platform::NamedCheck kChecks[] = {
    {"m.test.passes", passes}, {"m.test.stops", stops}, {"m.test.never runs", passes}};

}  // namespace

int main(int argc, char** argv) {
    const std::array<std::span<const vyk_platform::NamedCheck>, 1> tables = {kChecks};
    return vyk_platform::checkMain(argc, argv, tables);
}
