// The named check tables of the two modules, in entry order.
#pragma once

#include <span>

#include "platform/check.hpp"

namespace vyk_jobs {
std::span<const vyk_platform::NamedCheck> namedChecks();
}

namespace vyk_kernel {
std::span<const vyk_platform::NamedCheck> namedChecks();
}
