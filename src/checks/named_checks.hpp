// The named check tables of the two modules, each in the order the self-check runs it.
#pragma once

#include <span>

#include "checks/runner.hpp"

namespace vyk_jobs {
std::span<const vyk_platform::NamedCheck> namedChecks();
}

namespace vyk_kernel {
std::span<const vyk_platform::NamedCheck> namedChecks();
}
