// Includes the public headers and nothing else: a build that vyk refuses must stop at its
// #error alone, with no error from the rest of the headers.
#include "vyk_jobs.hpp"
#include "vyk_kernel.hpp"

int main() {}
