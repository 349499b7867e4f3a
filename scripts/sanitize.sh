#!/usr/bin/env bash
# Builds mivo with AddressSanitizer and UndefinedBehaviorSanitizer
# (-DMIVO_SANITIZE=ON, in build/sanitize) and runs the C++ tests and the
# pytest suite with it. Any report fails the run. Python is not instrumented:
# the sanitizer runtime (and libstdc++, whose exceptions it intercepts) is
# preloaded, and leak detection, which CPython's own allocations would
# swamp, is on for the C++ tests only.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/env.sh
PYTHON=${PYTHON:-python3}
build_dir=build/sanitize

cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIVO_SANITIZE=ON \
    -DPython_EXECUTABLE="$(command -v "$PYTHON")"
cmake --build "$build_dir" -j "$(nproc)"

export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$PWD/scripts/ubsan.supp"
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir "$build_dir" --output-on-failure --no-tests=error \
    -j "$(nproc)"
LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)" \
    ASAN_OPTIONS=detect_leaks=0 PYTHONPATH="$PWD/$build_dir" \
    "$PYTHON" -m pytest -q -p no:cacheprovider --rootdir="$PWD" "$PWD/tests" "$@"
