#!/usr/bin/env bash
# Sets everything up and runs the test suite on the installed package.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
exec .venv/bin/python -m pytest "${@:-tests}"
