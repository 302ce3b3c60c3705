#!/usr/bin/env bash
# Sets everything up and runs the package's main job on a small sample.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
exec .venv/bin/python examples/main_job.py "$@"
