// Uses the public headers as a user would; exits 0 when the results are the expected bits.
#include <vyk_jobs.hpp>
#include <vyk_kernel.hpp>

#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <random>

namespace {

using vyk_kernel::HomVec4;
using vyk_kernel::PGL4;

bool same(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// The batches run the library's copies of the inline apply and fsDistance; the calls here run
// the copies compiled in this project, with its compiler and flags. The bits must agree.
int countDisagreements() {
    constexpr std::size_t n = 4096;
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(-1e3, 1e3);
    static std::array<PGL4, n> transforms;
    static std::array<HomVec4, n> points, images;
    static std::array<double, n> distances;
    for (std::size_t i = 0; i < n; ++i) {
        for (double& entry : transforms[i].data)
            entry = u(rng);
        points[i] = HomVec4::init(u(rng), u(rng), u(rng), u(rng));
    }
    vyk_jobs::computePglActionBatch({transforms, points, images}, 0, n);
    vyk_jobs::computeFsDistanceBatch({points, images, distances}, 0, n);
    int wrong = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const HomVec4 image = transforms[i].apply(points[i]);
        wrong += !same(image.x, images[i].x) || !same(image.y, images[i].y) ||
                 !same(image.z, images[i].z) || !same(image.w, images[i].w);
        wrong += !same(vyk_kernel::fsDistance(points[i], image), distances[i]);
    }
    return wrong;
}

}  // namespace

int main() {
    using namespace vyk_kernel;
    const PGL4 move = pglTranslate(10, 20, 30).mul(pglScale(2, 2, 2));
    const std::array<HomVec4, 2> points = {HomVec4::fromCartesian(1, 2, 3),
                                           HomVec4::init(1, 0, 0, 0)};
    const std::array<PGL4, 2> transforms = {move, move};
    std::array<HomVec4, 2> images{};
    vyk_jobs::computePglActionBatch({transforms, points, images}, 0, 2);
    const std::array<double, 3> c = images[0].cartesian3();
    const int wrong = countDisagreements();
    std::printf("(%g, %g, %g), det %g; %d of 8192 inline results differ from the library's\n", c[0],
                c[1], c[2], move.det(), wrong);
    return c[0] == 12 && c[1] == 24 && c[2] == 36 && images[1].x == 2 && move.det() == 8 &&
                   wrong == 0
               ? 0
               : 1;
}
