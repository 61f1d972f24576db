// pglFromHomogeneous must refuse this matrix when the program is built: row 1 is all zero.
// Built with -DVYK_REGULAR_ROWS it uses diag(2, 3, 4, 5) instead and must compile, which shows
// the refusal comes from the singular rows and nothing else in this file.
#include "vyk_kernel.hpp"

#ifdef VYK_REGULAR_ROWS
constexpr vyk_kernel::Rows4 kRows = {{{2, 0, 0, 0}, {0, 3, 0, 0}, {0, 0, 4, 0}, {0, 0, 0, 5}}};
#else
constexpr vyk_kernel::Rows4 kRows = {{{2, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 4, 0}, {0, 0, 0, 5}}};
#endif

int main() { return vyk_kernel::pglFromHomogeneous<kRows>().data[0] == 2.0 ? 0 : 1; }
