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
source "$ROOT/scripts/python-env.sh"
enter_forky_if_needed "$ROOT/scripts/test-sanitized.sh" "$@"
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

# The runtimes go into the interpreters only, with a shim after them
# (scripts/sanitizer_shim.c says why): an interpreter is started through a wrapper
# beside the venv's python, which tests know as sys.executable, so the interpreters
# they start themselves are preloaded the same way and the other programs are not.
ASAN_LIB=$(runtime libasan.so)
offset() {
  local found
  found=$(nm "$ASAN_LIB" | awk -v name="$1" '$3 == name { print "0x" $1 }')
  if [ -z "$found" ]; then
    echo "test-sanitized: $1 not in $ASAN_LIB's symbol table" >&2
    exit 1
  fi
  echo "$found"
}
SHIM="$BUILD/sanitizer_shim.so"
PRELOAD="$ASAN_LIB:$(runtime libubsan.so):$SHIM${LD_PRELOAD:+:$LD_PRELOAD}"
gcc -shared -fPIC -O2 -Wall -o "$SHIM" "$ROOT/scripts/sanitizer_shim.c" \
  -DBRC_RUNTIME="\"$ASAN_LIB\"" -DBRC_PRELOAD="\"$PRELOAD\"" \
  -DBRC_LOCK_ALLOCATOR="$(offset _ZN6__lsan13LockAllocatorEv)" \
  -DBRC_UNLOCK_ALLOCATOR="$(offset _ZN6__lsan15UnlockAllocatorEv)" \
  -DBRC_LOCK_DEPOT="$(offset _ZN11__sanitizer17StackDepotLockAllEv)" \
  -DBRC_UNLOCK_DEPOT="$(offset _ZN11__sanitizer19StackDepotUnlockAllEv)" -ldl -lpthread
PY="$VENV/bin/python-sanitized"
cat > "$PY" <<EOF
#!/usr/bin/env bash
# Written by scripts/test-sanitized.sh: the venv's interpreter under the sanitizers.
LD_PRELOAD='$PRELOAD' exec -a "\$0" "$VENV/bin/python" "\$@"
EOF
chmod +x "$PY"

# Everything below is inherited by the interpreters that tests start themselves, so
# they load the sanitized build with the same options.
export PYTHONPATH="$BUILD/pkg${PYTHONPATH:+:$PYTHONPATH}"
export ASAN_OPTIONS=detect_leaks=0:handle_segv=0:allow_user_segv_handler=1:use_sigaltstack=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export BRC_SANITIZED=1

# A suite that silently ran against the installed package would prove nothing.
"$PY" -W "ignore:Hosting Mono versions before" -c '
import sys
from brennic_computer import brennic_core
where = brennic_core.__file__
print("test-sanitized: testing", where)
if not where.startswith(sys.argv[1]):
    sys.exit("test-sanitized: not the sanitized build")
import os, subprocess
if "libasan" not in open("/proc/self/maps").read() or "LD_PRELOAD" in os.environ:
    sys.exit("test-sanitized: the interpreter is not preloaded as the wrapper says")
child = subprocess.run([sys.executable, "-c", "import os; print(os.environ.get(\"LD_PRELOAD\"), \"libasan\" in open(\"/proc/self/maps\").read())"],
                       capture_output=True, text=True).stdout.split()
if child != ["None", "True"]:
    sys.exit(f"test-sanitized: an interpreter that a test starts is not preloaded as this one: {child}")
' "$BUILD/pkg/"

exec "$PY" -m pytest "$@"
