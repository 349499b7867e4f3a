#!/usr/bin/env bash
# Sets up mivo (if needed) and runs the quickstart example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/env.sh
exec "${PYTHON:-python3}" examples/quickstart.py
