# Runs the self-check program and compares its lines with the 28 checks in table order.
# Usage: cmake -DSELFCHECK=<path to vyk_selfcheck> -P selfcheck_order.cmake
set(expected_names
  "vyk_jobs.test.Jobs: JobId validity"
  "vyk_jobs.test.Jobs: JobScheduler init"
  "vyk_jobs.test.Jobs: JobScheduler next ID"
  "vyk_jobs.test.Jobs: FS-distance batch sequential"
  "vyk_jobs.test.Jobs: FS-distance batch between different points"
  "vyk_jobs.test.Jobs: Dehomogenize batch"
  "vyk_jobs.test.Jobs: PGL action batch"
  "vyk_jobs.test.Jobs: parallelFor sequential fallback"
  "vyk_jobs.test.Jobs: JobResult type"
  "vyk_kernel.test.HomVec4: constructors and cartesian dehomogenization"
  "vyk_kernel.test.HomVec4: normalization on S³"
  "vyk_kernel.test.HomVec4: dot product and isSamePoint"
  "vyk_kernel.test.HomVec4: antipodal check Z/2Z"
  "vyk_kernel.test.HomVec4: affine card selection"
  "vyk_kernel.test.Fubini-Study distance: known values"
  "vyk_kernel.test.PGL4: identity action"
  "vyk_kernel.test.PGL4: determinant"
  "vyk_kernel.test.PGL4: translation and scale"
  "vyk_kernel.test.PGL4: Newton-Schulz inverse"
  "vyk_kernel.test.PGL4: normalizeDet → det ≈ 1"
  "vyk_kernel.test.PGL4: rotation preserves norm"
  "vyk_kernel.test.SIMD: dot4 and normalize"
  "vyk_kernel.test.CORDIC inverse sqrt"
  "vyk_kernel.test.Resonance J = A − Aᵀ is antisymmetric"
  "vyk_kernel.test.Projector Π_Λ is idempotent: Π² = Π"
  "vyk_kernel.test.Deformed tensor product: ε=0 is standard mul"
  "vyk_kernel.test.w_from_distance / s_from_W round-trip"
  "vyk_kernel.test.PGL4 comptime: pglFromHomogeneous rejects singular")

set(expected "")
set(number 0)
foreach(name IN LISTS expected_names)
  math(EXPR number "${number} + 1")
  string(APPEND expected "${number}/28 ${name}...OK\n")
endforeach()
string(APPEND expected "28 passed, 0 failed, 0 skipped\n")

execute_process(COMMAND ${SELFCHECK} RESULT_VARIABLE status OUTPUT_VARIABLE actual)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "vyk_selfcheck exited with ${status}:\n${actual}")
endif()
if(NOT actual STREQUAL expected)
  message(FATAL_ERROR "vyk_selfcheck printed:\n${actual}\nexpected:\n${expected}")
endif()
