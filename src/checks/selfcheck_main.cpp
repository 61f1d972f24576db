// The self-check program: every named check of both modules, vyk_jobs first.
#include <array>

#include "checks/named_checks.hpp"

int main(int argc, char** argv) {
    const std::array tables = {vyk_jobs::namedChecks(), vyk_kernel::namedChecks()};
    return vyk_platform::checkMain(argc, argv, tables);
}
