// pglFromHomogeneous must refuse this matrix when the program is built: row 1 is all zero.
// Built with -DVYK_NAN_DETERMINANT it uses diag(2, 3, 4, 5) with a NaN above the diagonal, whose
// determinant is NaN, and must be refused too. Built with -DVYK_REGULAR_ROWS it uses
// diag(2, 3, 4, 5) and must compile, which shows the refusal comes from the rows and nothing
// else in this file.
#include <limits>

#include "vyk_kernel.hpp"

#if defined(VYK_REGULAR_ROWS)
constexpr vyk_kernel::Rows4 kRows = {{{2, 0, 0, 0}, {0, 3, 0, 0}, {0, 0, 4, 0}, {0, 0, 0, 5}}};
#elif defined(VYK_NAN_DETERMINANT)
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr vyk_kernel::Rows4 kRows = {{{2, 0, 0, 0}, {0, 3, kNaN, 0}, {0, 0, 4, 0}, {0, 0, 0, 5}}};
#else
constexpr vyk_kernel::Rows4 kRows = {{{2, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 4, 0}, {0, 0, 0, 5}}};
#endif

int main() { return vyk_kernel::pglFromHomogeneous<kRows>().data[0] == 2.0 ? 0 : 1; }
