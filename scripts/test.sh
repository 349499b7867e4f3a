#!/usr/bin/env bash
# Sets up mivo (if needed) and runs all tests: pytest through the installed
# module, then the C++ tests through ctest. Fails when a test fails or when
# no test ran.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --cpp-tests
source scripts/env.sh
PYTHON=${PYTHON:-python3}

# The set-up built the C++ tests with the module, in its build directory.
build_dir=build/python
if [ ! -f "$build_dir/CTestTestfile.cmake" ]; then
    echo "No C++ test build in $build_dir." >&2
    exit 1
fi

"$PYTHON" -m pytest -q -p no:cacheprovider --rootdir="$PWD" "$PWD/tests" "$@"
ctest --test-dir "$build_dir" --output-on-failure --no-tests=error -j "$(nproc)"
