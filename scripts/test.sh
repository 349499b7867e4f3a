#!/usr/bin/env bash
# Sets up mivo (if needed) and runs all tests on both kinds of CPU mivo meets:
# pytest through the installed module, then the C++ tests through ctest (the
# width tests of traced rays a second time with Embree held to its AVX2
# kernels). On a host with AVX-512, pytest then runs again as an AVX2 CPU
# without fast gathers would (tests/avx2/sitecustomize.py); on an AVX2 host
# the first run is that configuration. Arguments go to pytest. Every run has
# its turn; fails when a test failed or when no test ran.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --cpp-tests
source scripts/env.sh
PYTHON=${PYTHON:-python3}

# The set-up built the C++ tests with the module, in its build directory, and
# beside them the AVX2 configuration.
build_dir=build/python
if [ ! -f "$build_dir/CTestTestfile.cmake" ] || [ ! -f "$build_dir/avx2/sitecustomize.py" ]; then
    echo "No C++ test build in $build_dir." >&2
    exit 1
fi

# Test files the AVX2 run leaves out: they exercise nothing that depends on
# the CPU.
avx2_left_out=(
    test_docstrings.py          # the docstrings' text
    test_mkdoc.py               # the build's docstring extractor, on header text
    test_typing.py              # mypy and stubtest on the type stubs
    test_package.py             # the package's files and first import (which the
                                # AVX2 configuration makes after drjit's)
    test_diffraction_records.py # record defaults, member order and conversions
)

# pytest's workers (pytest-xdist): one per two cores, as each worker compiles
# the kernels it needs itself and Dr.Jit runs every kernel on all cores; one
# process below four cores.
workers=$(( $(nproc) / 2 ))
[ "$workers" -ge 2 ] || workers=0

failed=0
run() {
    "$@" || failed=1
}
# A worker takes whole files: the files that run their cases in child
# processes start them all from one fixture.
pytest_run() {
    run "$PYTHON" -m pytest -q -p no:cacheprovider -n "$workers" --dist loadfile \
        --rootdir="$PWD" "$PWD/tests" "$@"
}

echo "== pytest on this host's CPU"
pytest_run "$@"
echo "== C++ tests"
run ctest --test-dir "$build_dir" --output-on-failure --no-tests=error -j "$(nproc)"
if grep -qw avx512f /proc/cpuinfo; then
    echo "== pytest as an AVX2 CPU: Dr.Jit's target znver1 at width 8, Embree's AVX2 kernels"
    PYTHONPATH="$PWD/$build_dir/avx2${PYTHONPATH:+:$PYTHONPATH}" \
        pytest_run "${avx2_left_out[@]/#/--ignore=$PWD/tests/}" "$@"
fi
exit "$failed"
