// The plugin's entry points: plain C, so that a host that knows nothing of vyk can look them up
// with dlsym.
#pragma once

#include <cstddef>

// Results of the plugin's calls into vyk, for the host to compare bit for bit.
struct PluginResults {
    double image[3];      // a transform batch's image of (1, 2, 3), then cartesian3
    double det;           // that transform's determinant
    double distance;      // a distance batch's answer for two perpendicular points
    double direction[3];  // cartesian3 of a point at infinity: its direction
};

extern "C" {
void vykPluginCompute(PluginResults* results);
// Asks a distance batch for count distances with room for one, so it stops for a count above 1.
void vykPluginStop(std::size_t count);
}
