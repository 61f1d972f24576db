// A user's shared object (a plugin, a language binding) with vyk linked into it.
#include "plugin.hpp"

#include <vyk_jobs.hpp>
#include <vyk_kernel.hpp>

#include <array>

// Global and not inlined: the stop's trace must name it from the shared object's symbol table.
[[gnu::noinline]] void pluginMeasureTooFew(std::size_t count) {
    const std::array<vyk_kernel::HomVec4, 2> points{};
    std::array<double, 1> distances{};
    vyk_jobs::computeFsDistanceBatch({points, points, distances}, 0, count);
    asm volatile("");  // keeps the call above from becoming a tail call
}

extern "C" void vykPluginCompute(PluginResults* results) {
    using namespace vyk_kernel;
    const PGL4 move = pglTranslate(10, 20, 30).mul(pglScale(2, 2, 2));
    const std::array<PGL4, 1> transforms = {move};
    const std::array<HomVec4, 1> points = {HomVec4::fromCartesian(1, 2, 3)};
    std::array<HomVec4, 1> images{};
    vyk_jobs::computePglActionBatch({transforms, points, images}, 0, 1);
    const std::array<HomVec4, 1> a = {HomVec4::init(1, 0, 0, 0)};
    const std::array<HomVec4, 1> b = {HomVec4::init(0, 1, 0, 0)};
    std::array<double, 1> distance{};
    vyk_jobs::computeFsDistanceBatch({a, b, distance}, 0, 1);
    const std::array<double, 3> image = images[0].cartesian3();
    const std::array<double, 3> direction = HomVec4::init(3, 4, 0, 1e-8).cartesian3();
    *results = {{image[0], image[1], image[2]},
                move.det(),
                distance[0],
                {direction[0], direction[1], direction[2]}};
}

extern "C" void vykPluginStop(std::size_t count) { pluginMeasureTooFew(count); }
