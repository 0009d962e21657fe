#!/usr/bin/env bash
# Incremental developer build into build/dev-NAME without touching the installed
# package, so several people can build at once. Prints the folder to put first on
# PYTHONPATH:  PYTHONPATH=$(bash scripts/devbuild.sh me) .venv/bin/python -m pytest ...
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
NAME=${1:-dev}
source "$ROOT/scripts/python-env.sh"
enter_forky_if_needed "$ROOT/scripts/devbuild.sh" "$@"
BUILD="$ROOT/build/dev-$NAME$BUILD_SUFFIX"
PY="$VENV/bin/python"
export PATH="$VENV/bin:$PATH"   # the venv carries cmake and ninja
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DPython_EXECUTABLE="$PY" -Dpybind11_DIR="$("$PY" -m pybind11 --cmakedir)" >/dev/null
fi
cmake --build "$BUILD" >&2
PKG="$BUILD/pkg/brennic_computer"
mkdir -p "$PKG"
for f in "$ROOT"/src/brennic_computer/*.py "$ROOT"/src/brennic_computer/*.pyi "$ROOT"/src/brennic_computer/py.typed; do
  [ -e "$f" ] && ln -sfn "$f" "$PKG/"
done
# Python subpackages (batch/) are linked whole, as folders.
for f in "$ROOT"/src/brennic_computer/*/__init__.py; do
  [ -e "$f" ] && ln -sfn "${f%/__init__.py}" "$PKG/"
done
cp -f "$BUILD"/brennic_core*.so "$BUILD"/_programs*.so "$PKG/"
echo "$BUILD/pkg"
