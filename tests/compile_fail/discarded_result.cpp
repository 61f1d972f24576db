// Kernel operations return new values, so a call whose result is dropped does nothing; the build
// must refuse it. Built with -DVYK_USE_RESULT it keeps the result and must compile, which shows
// the refusal comes from the dropped result and nothing else in this file.
#include "vyk_kernel.hpp"

int main() {
    const vyk_kernel::HomVec4 p = vyk_kernel::HomVec4::init(3, 0, 0, 4);
#ifdef VYK_USE_RESULT
    const vyk_kernel::HomVec4 q = p.normalize();
    return q.x == 0.6 ? 0 : 1;
#else
    p.normalize();
    return 0;
#endif
}
