#!/bin/bash
# Installs what is missing, builds and runs the whole test suite; then the
# batch, overlap, lane, thread, compressor and stop tests once more under the
# address and undefined-behaviour sanitizers (build-asan), so that a fault
# only they see fails the run too.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
(cd build && ctest --output-on-failure -j"$(nproc)" --timeout 900)

sanitized_tests=(test_driver_batch_overlap_test test_driver_lanes_test test_driver_threads_test test_driver_stop_test
                 test_analysis_analysis_threads_test test_reconstruct_amaze_threads_test
                 test_reconstruct_interp_threads_test test_reconstruct_blend_threads_test test_core_parallel_test
                 test_dng_dngpack_test test_bridges_dngpack_bridge_test test_bridges_compress_test)
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMAWEAVE_SANITIZE=ON
cmake --build build-asan -j"${JOBS:-$(nproc)}" --target lumaweave lumaweave-dngpack lumaweave-sample "${sanitized_tests[@]}"
cd build-asan
ctest --output-on-failure -j"$(nproc)" --timeout 900 -E '_NOT_BUILT$' \
    -R 'BatchOverlap|Lane|ThreadCount|Conversions|AnalysisThreads|AmazeThreads|InterpolationThreads|BlendThreads|ParallelFor|dngpack|ljpeg|compress_test|^Stop\.'
