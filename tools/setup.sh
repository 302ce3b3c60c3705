#!/usr/bin/env bash
# Sets up a Python 3.13 virtual environment in .venv and installs the package
# (built from source) with its test requirements.  Safe to run again: the
# CMake build directory under build/ is kept, so only what changed recompiles.
#
# KELVOREQ_VENV names another environment folder; arguments are passed on to
# the package's pip install (e.g. --config-settings for another build folder
# or other compiler flags; tools/sanitize.sh uses both).
set -euo pipefail
cd "$(dirname "$0")/.."

is_py313() { "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' >/dev/null 2>&1; }

find_python() {
    local c
    for c in "${KELVOREQ_PYTHON:-}" \
             "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.13*/bin/python3.13 \
             /usr/bin/python3.13 /usr/local/bin/python3.13 "$(command -v python3.13 || true)"; do
        [ -n "$c" ] && [ -x "$c" ] && is_py313 "$c" && { echo "$c"; return 0; }
    done
    return 1
}

apt_install() {
    command -v apt-get >/dev/null || { echo "setup: cannot install $*: no apt-get" >&2; exit 1; }
    if [ -z "${APT_UPDATED:-}" ]; then apt-get update -qq; APT_UPDATED=1; fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >/dev/null
}

PY=$(find_python) || { apt_install python3.13 python3.13-venv python3.13-dev; PY=$(find_python); }
command -v g++ >/dev/null || apt_install g++
[ -f /usr/include/zlib.h ] || apt_install zlib1g-dev
command -v pkg-config >/dev/null || apt_install pkgconf
[ -f /usr/include/GeographicLib/Geodesic.hpp ] || apt_install libgeographiclib-dev
# A CJK font for the Chinese texts of the main job's charts.
[ -f /usr/share/fonts/truetype/wqy/wqy-zenhei.ttc ] || apt_install fonts-wqy-zenhei

VENV=${KELVOREQ_VENV:-.venv}
if [ ! -x "$VENV/bin/python" ] || ! is_py313 "$VENV/bin/python"; then
    rm -rf "$VENV"
    "$PY" -m venv "$VENV"
fi
PIP=("$VENV/bin/python" -m pip install -q --disable-pip-version-check)
"${PIP[@]}" "scikit-build-core>=0.10,<2" "pybind11>=2.13,<4" "cmake>=3.20,<5" "ninja>=1.11,<2"
"${PIP[@]}" --no-build-isolation "$@" ".[test]"
