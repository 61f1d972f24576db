// Uses the public headers as a user would; exits 0 when the results are the expected bits.
#include <vyk_jobs.hpp>
#include <vyk_kernel.hpp>

#include <array>
#include <cstdio>

int main() {
    using namespace vyk_kernel;
    const PGL4 move = pglTranslate(10, 20, 30).mul(pglScale(2, 2, 2));
    const std::array<HomVec4, 2> points = {HomVec4::fromCartesian(1, 2, 3),
                                           HomVec4::init(1, 0, 0, 0)};
    const std::array<PGL4, 2> transforms = {move, move};
    std::array<HomVec4, 2> images{};
    vyk_jobs::computePglActionBatch({transforms, points, images}, 0, 2);
    const std::array<double, 3> c = images[0].cartesian3();
    std::printf("(%g, %g, %g), det %g\n", c[0], c[1], c[2], move.det());
    return c[0] == 12 && c[1] == 24 && c[2] == 36 && images[1].x == 2 && move.det() == 8 ? 0 : 1;
}
