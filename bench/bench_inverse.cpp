// The Newton-Schulz inverse against its steps written out with three products a round.
//
// Names are inverse/<impl>/<matrix>. `vyk` is PGL4::inverse, which takes the product that opens
// a round from the round before; `plain` forms it again, as three products a round, and is
// checked against `vyk` bit for bit before either is timed. items_per_second counts inverses.
// Every matrix meets the residual bound before the cap of kMaxIter rounds; the counter `rounds`
// says in which round.
#include <benchmark/benchmark.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "vyk_kernel.hpp"

namespace {

using vyk_kernel::PGL4;

constexpr double kDelta = 1e-10;
constexpr std::uint32_t kMaxIter = 128;

struct Case {
    std::string name;
    PGL4 m;
};

// Three matrices with known inverses, and random ones with entries in [-1, 1] from a fixed seed
// (random_2 is nearly singular and needs over a hundred rounds).
std::vector<Case> makeCases() {
    std::vector<Case> cases = {
        {"identity", PGL4::identity()},
        {"scale_2_3_4", vyk_kernel::pglScale(2, 3, 4)},
        {"translate_100", vyk_kernel::pglTranslate(100, 100, 100)},
    };
    std::mt19937_64 rng(0xf5d157a9ce000004);
    std::uniform_real_distribution<double> entry(-1.0, 1.0);
    for (int k = 0; k < 3; ++k) {
        PGL4 m;
        for (double& v : m.data)
            v = entry(rng);
        cases.push_back({"random_" + std::to_string(k), m});
    }
    return cases;
}

// The inverse's steps with A·X formed anew at the start of every round; counts the rounds run.
PGL4 plainInverse(const PGL4& self, double delta, std::uint32_t max_iter,
                  std::uint32_t* rounds = nullptr) {
    const PGL4 I4 = PGL4::identity();
    PGL4 m_reg = self;
    for (std::size_t i = 0; i < 4; ++i)
        m_reg.set(i, i, m_reg.get(i, i) + delta);
    const PGL4 mt = m_reg.transpose();
    double norm_sq = 0.0;
    for (std::size_t i = 0; i < 16; ++i)
        norm_sq = norm_sq + m_reg.data[i] * m_reg.data[i];
    PGL4 x = mt;
    for (std::size_t i = 0; i < 16; ++i)
        x.data[i] = x.data[i] / norm_sq;

    std::uint32_t count = 0;
    while (count < max_iter) {
        const PGL4 mx = m_reg.mul(x);
        PGL4 two_i_minus_mx = mx;
        for (std::size_t i = 0; i < 16; ++i)
            two_i_minus_mx.data[i] = 2.0 * I4.data[i] - two_i_minus_mx.data[i];
        x = x.mul(two_i_minus_mx);
        const PGL4 residual_check = m_reg.mul(x);
        double residual = 0.0;
        for (std::size_t i = 0; i < 16; ++i)
            residual = std::fmax(residual, std::fabs(residual_check.data[i] - I4.data[i]));
        ++count;
        if (residual < 1e-12) break;
    }
    if (rounds != nullptr) *rounds = count;
    return x;
}

bool sameBits(const PGL4& a, const PGL4& b) {
    for (std::size_t i = 0; i < 16; ++i)
        if (std::bit_cast<std::uint64_t>(a.data[i]) != std::bit_cast<std::uint64_t>(b.data[i]))
            return false;
    return true;
}

PGL4 vykInverse(const PGL4& m) { return m.inverse(kDelta, kMaxIter); }
PGL4 plain(const PGL4& m) { return plainInverse(m, kDelta, kMaxIter); }

// Both variants are timed only once plain's result has been found to be vyk's, bit for bit.
void timeInverse(benchmark::State& state, const PGL4& m, PGL4 (*run)(const PGL4&)) {
    std::uint32_t rounds = 0;
    const PGL4 plain_result = plainInverse(m, kDelta, kMaxIter, &rounds);
    if (rounds == kMaxIter) {
        state.SkipWithError("the bound is not met within the cap");
        return;
    }
    if (!sameBits(vykInverse(m), plain_result)) {
        state.SkipWithError("plain differs from PGL4::inverse");
        return;
    }
    PGL4 input = m;
    for (auto _ : state) {
        benchmark::DoNotOptimize(input);
        PGL4 result = run(input);
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["rounds"] = rounds;
}

[[maybe_unused]] const bool kRegistered = [] {
    static const std::vector<Case> cases = makeCases();
    for (const Case& c : cases) {
        benchmark::RegisterBenchmark(
            ("inverse/vyk/" + c.name).c_str(),
            [&c](benchmark::State& state) { timeInverse(state, c.m, vykInverse); })
            ->Unit(benchmark::kNanosecond);
        benchmark::RegisterBenchmark(
            ("inverse/plain/" + c.name).c_str(),
            [&c](benchmark::State& state) { timeInverse(state, c.m, plain); })
            ->Unit(benchmark::kNanosecond);
    }
    return true;
}();

}  // namespace
