#!/usr/bin/env bash
# Installs everything mivo needs on a fresh Debian machine and builds and
# installs the module. Safe to run again: it only installs what is missing
# and rebuilds incrementally. With --cpp-tests the same build also compiles
# the C++ tests (scripts/test.sh asks for them).
set -euo pipefail
cd "$(dirname "$0")/.."

build_cpp_tests=OFF
case "${1:-}" in
    "") ;;
    --cpp-tests) build_cpp_tests=ON ;;
    *) echo "usage: bash scripts/setup.sh [--cpp-tests]" >&2; exit 2 ;;
esac

DEBIAN_PACKAGES=(libembree-dev libtbb-dev libthrust-dev libllvm19 libgtest-dev cmake g++)
PYTHON_PACKAGES=("drjit==1.5.0" "nanobind==2.14.0" "scikit-build-core>=0.10" pytest
                 "pytest-xdist==3.9.0" numpy scipy matplotlib "mypy==2.4.1")
PYTHON=${PYTHON:-python3}
export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1

missing=()
for pkg in "${DEBIAN_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    $SUDO apt-get update -q
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${missing[@]}"
fi

if ! "$PYTHON" - "${PYTHON_PACKAGES[@]}" <<'PY'
import re, sys
from importlib import metadata
for requirement in sys.argv[1:]:
    name, op, version = re.match(r"([A-Za-z0-9_.-]+)(==|>=)?(.*)", requirement).groups()
    try:
        installed = metadata.version(name)
    except metadata.PackageNotFoundError:
        sys.exit(1)
    if op == "==" and installed != version:
        sys.exit(1)
PY
then
    "$PYTHON" -m pip install -q "${PYTHON_PACKAGES[@]}"
fi

# Build with all cores; the build directory is kept, so a second run is
# incremental. Verbose, so that the compiler's progress shows.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
"$PYTHON" -m pip install -v --no-build-isolation --no-deps \
    --config-settings=cmake.define.MIVO_BUILD_TESTS=$build_cpp_tests .
