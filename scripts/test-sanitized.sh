#!/usr/bin/env bash
# Builds the module with AddressSanitizer and UndefinedBehaviorSanitizer into
# build/sanitize and runs the whole test suite against that build, through the real
# bridge. Extra arguments go to pytest (bash scripts/test-sanitized.sh tests/unit -q).
#
# The interpreter is not built with the sanitizers, so their runtimes are preloaded.
# Mono installs its own SIGSEGV handler (it turns null dereferences in managed code
# into exceptions) and runs on alternate signal stacks: ASan must leave both alone.
# Leak detection stays off: the interpreter and Mono keep memory until exit on purpose.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$ROOT/scripts/bootstrap.sh"
cd "$ROOT"

source "$ROOT/scripts/python-env.sh"
PY="$VENV/bin/python"
BUILD="$ROOT/build/sanitize$BUILD_SUFFIX"
export PATH="$VENV/bin:$PATH"   # the venv carries cmake and ninja
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRC_SANITIZE=ON \
    -DPython_EXECUTABLE="$PY" -Dpybind11_DIR="$("$PY" -m pybind11 --cmakedir)" >/dev/null
fi
cmake --build "$BUILD"
PKG="$BUILD/pkg/brennic_computer"
rm -rf "$PKG"
mkdir -p "$PKG"
for f in "$ROOT"/src/brennic_computer/*.py "$ROOT"/src/brennic_computer/*.pyi "$ROOT"/src/brennic_computer/py.typed; do
  [ -e "$f" ] && ln -s "$f" "$PKG/"
done
# Python subpackages (batch/) are linked whole, as folders.
for f in "$ROOT"/src/brennic_computer/*/__init__.py; do
  [ -e "$f" ] && ln -s "${f%/__init__.py}" "$PKG/"
done
cp "$BUILD"/brennic_core*.so "$BUILD"/_programs*.so "$PKG/"

runtime() {
  local lib
  lib=$(gcc -print-file-name="$1")
  if [ "$lib" = "$1" ] || [ ! -e "$lib" ]; then
    echo "test-sanitized: $1 not found (gcc -print-file-name)" >&2
    exit 1
  fi
  readlink -f "$lib"
}

# Everything below is inherited by the interpreters that tests start themselves, so
# they load the sanitized build under the same runtimes.
export PYTHONPATH="$BUILD/pkg${PYTHONPATH:+:$PYTHONPATH}"
export LD_PRELOAD="$(runtime libasan.so):$(runtime libubsan.so)${LD_PRELOAD:+:$LD_PRELOAD}"
export ASAN_OPTIONS=detect_leaks=0:handle_segv=0:allow_user_segv_handler=1:use_sigaltstack=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export BRC_SANITIZED=1

# A suite that silently ran against the installed package would prove nothing.
"$PY" -W "ignore:Hosting Mono versions before" -c '
import sys
from brennic_computer import brennic_core
where = brennic_core.__file__
print("test-sanitized: testing", where)
sys.exit(0 if where.startswith(sys.argv[1]) else "test-sanitized: not the sanitized build")
' "$BUILD/pkg/"

exec "$PY" -m pytest "$@"
