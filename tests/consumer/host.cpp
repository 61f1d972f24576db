// A program that knows nothing of vyk, as a language's interpreter would be: it loads a plugin
// with vyk inside by dlopen, then checks the bits of what the plugin computes, or with "stop" has
// the plugin break a contract, which must end this process.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "plugin.hpp"

namespace {

std::uint64_t bitsOf(double x) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

template <class Function>
Function* lookUp(void* plugin, const char* name) {
    void* address = dlsym(plugin, name);
    if (address == nullptr) std::fprintf(stderr, "%s\n", dlerror());
    return reinterpret_cast<Function*>(address);
}

struct Expected {
    const char* what;
    double actual;
    std::uint64_t bits;
};

}  // namespace

int main(int argc, char** argv) {
    const bool stop = argc == 3 && std::strcmp(argv[2], "stop") == 0;
    if (argc != 2 && !stop) {
        std::fprintf(stderr, "usage: %s PLUGIN [stop]\n", argv[0]);
        return 2;
    }
    void* plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (plugin == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    if (stop) {
        auto* stopIn = lookUp<decltype(vykPluginStop)>(plugin, "vykPluginStop");
        if (stopIn == nullptr) return 1;
        stopIn(2);
        std::fprintf(stderr, "the plugin returned from a broken contract\n");
        return 1;
    }

    auto* compute = lookUp<decltype(vykPluginCompute)>(plugin, "vykPluginCompute");
    if (compute == nullptr) return 1;
    PluginResults r{};
    compute(&r);
    // (12, 24, 36) and 8 are exact, pi/2 is acos(0) rounded, and 3/5 and 4/5 are each rounded
    // once: the norm of (3, 4, 0, 1e-8) rounds to 5.
    const Expected expected[] = {{"image x", r.image[0], 0x4028000000000000},
                                 {"image y", r.image[1], 0x4038000000000000},
                                 {"image z", r.image[2], 0x4042000000000000},
                                 {"det", r.det, 0x4020000000000000},
                                 {"distance", r.distance, 0x3ff921fb54442d18},
                                 {"direction x", r.direction[0], 0x3fe3333333333333},
                                 {"direction y", r.direction[1], 0x3fe999999999999a},
                                 {"direction z", r.direction[2], 0x0000000000000000}};
    int wrong = 0;
    for (const Expected& e : expected) {
        const bool same = bitsOf(e.actual) == e.bits;
        wrong += !same;
        std::printf("%-11s 0x%016llx %s\n", e.what,
                    static_cast<unsigned long long>(bitsOf(e.actual)),
                    same ? "as expected" : "WRONG");
    }
    return wrong == 0 ? 0 : 1;
}
