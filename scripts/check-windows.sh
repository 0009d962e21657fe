#!/usr/bin/env bash
# The Windows build, checked on Linux: every C++ file of the package compiled for
# Windows x64 (MinGW-w64 GCC, POSIX threads) against CPython 3.12's headers with
# warnings as errors, its two modules (brennic_core, _programs) linked into .pyd
# files with no undefined symbol against an import library for python312.dll, their
# exports and imports checked, and the Windows-only code run under wine by a small
# native driver.
#
# What it cannot show: MSVC's own warnings, the UCRT, the real python312.dll, and
# pythonnet on .NET Framework; only a Windows machine shows those (see the README).
#
#   bash scripts/check-windows.sh          installs what it lacks, builds into build/windows
# Idempotent; BRC_WINDOWS_JOBS sets how many files compile at once (default: the cores).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
HERE="$ROOT/scripts/windows"
OUT="$ROOT/build/windows"

# shellcheck source=scripts/debian-packages.sh
source "$ROOT/scripts/debian-packages.sh"
# The POSIX-threads flavour of the compiler: std::thread and std::mutex need it with GCC 12.
ensure_debian_packages check-windows g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64

CXX=x86_64-w64-mingw32-g++-posix
DLLTOOL=x86_64-w64-mingw32-dlltool
OBJDUMP=x86_64-w64-mingw32-objdump
NM=x86_64-w64-mingw32-nm
WINE=/usr/lib/wine/wine64
[ -x "$WINE" ] || WINE=$(command -v wine64 || command -v wine)

PY="$ROOT/.venv/bin/python"
[ -x "$PY" ] || { echo "check-windows: run scripts/bootstrap.sh first (it makes .venv)" >&2; exit 1; }
# The interpreter's headers are the same on every platform but for pyconfig.h: they
# are staged here with the project's Windows pyconfig.h in its place (a quoted
# include looks beside the including header first, so -I alone would not do).
PY_INCLUDE=$("$PY" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
PYBIND11_INCLUDE=$("$PY" -c 'import pybind11; print(pybind11.get_include())')
"$PY" -c 'import sys; assert sys.version_info[:2] == (3, 12), sys.version' ||
  { echo "check-windows: the headers must be CPython 3.12's" >&2; exit 1; }

rm -rf "$OUT/include" "$OUT/driver"
mkdir -p "$OUT/include" "$OUT/obj" "$OUT/driver"
for entry in "$PY_INCLUDE"/*; do
  [ "$(basename "$entry")" = pyconfig.h ] || ln -s "$entry" "$OUT/include/"
done
cp "$HERE/pyconfig.h" "$OUT/include/pyconfig.h"

WARNINGS=(-Wall -Wextra -Wpedantic -Wconversion -Wshadow -Werror)
CXXFLAGS=(-std=c++17 -O2 -DNDEBUG -fvisibility=hidden "${WARNINGS[@]}"
          -I"$ROOT/src/brennic_computer" -isystem "$OUT/include" -isystem "$PYBIND11_INCLUDE")
export CXX OUT
export CXXFLAGS_LINE="${CXXFLAGS[*]}"

echo "check-windows: compiling for Windows x64"
# An object is kept from an earlier run while it is newer than its file, every
# header of the module, this script and the Windows pyconfig.h; objects of files
# that are gone are removed.
export NEWEST_INPUT="$OUT/newest-input"
touch -d "@$(find src/brennic_computer -name '*.hpp' -printf '%T@\n' | cat - <(stat -c %Y "$HERE/pyconfig.h" "$0") |
             sort -n | tail -1)" "$NEWEST_INPUT"
expected=$(find src/brennic_computer -name '*.cpp' | tr / _ | sed "s|^|$OUT/obj/|; s/\.cpp$/.o/")
for obj in "$OUT"/obj/*.o; do
  [ -e "$obj" ] || continue
  grep -qxF "$obj" <<<"$expected" || rm -f "$obj"
done
# shellcheck disable=SC2016
find src/brennic_computer -name '*.cpp' -print0 | sort -z |
  xargs -0 -P "${BRC_WINDOWS_JOBS:-$(nproc)}" -I{} sh -c '
    obj="$OUT/obj/$(echo "$1" | tr / _ | sed "s/\.cpp$/.o/")"
    if [ -e "$obj" ] && [ "$obj" -nt "$1" ] && [ "$obj" -nt "$NEWEST_INPUT" ]; then exit 0; fi
    $CXX $CXXFLAGS_LINE -c "$1" -o "$obj.tmp" && mv "$obj.tmp" "$obj" ||
      { rm -f "$obj.tmp"; echo "check-windows: $1 does not compile" >&2; exit 255; }
  ' sh {}
sources=$(find src/brennic_computer -name '*.cpp' | wc -l)
objects=$(find "$OUT/obj" -name '*.o' | wc -l)
[ "$sources" -eq "$objects" ] || { echo "check-windows: $objects objects for $sources files" >&2; exit 1; }
echo "check-windows: $objects files compiled, no warning"

# Every C-API name the module takes from python312.dll must be in the project's own
# list: the import library is made from that list, so a name missing from it fails
# the link below, and a name the objects no longer use is reported here.
# (A function whose address a static initializer takes is referred to by its own
# name, not through __imp_: the import library's thunk serves it.)
used=$("$NM" -u "$OUT"/obj/*.o | sed -n -E 's/^ *U (__imp_)?(_*Py[A-Za-z0-9_]*)$/\2/p' | sort -u)
listed=$(sed -n 's/^\(_*Py[A-Za-z0-9_]*\).*$/\1/p' "$HERE/python312.def" | sort -u)
missing=$(comm -23 <(echo "$used") <(echo "$listed"))
if [ -n "$missing" ]; then
  echo "check-windows: the module uses names that python312.def does not list:" $missing >&2
  exit 1
fi
stale=$(comm -13 <(echo "$used") <(echo "$listed"))
if [ -n "$stale" ]; then
  echo "check-windows: python312.def lists names the module no longer uses:" $stale >&2
  exit 1
fi
"$DLLTOOL" --input-def "$HERE/python312.def" --dllname python312.dll --output-lib "$OUT/libpython312.a"

# Every library but the system's and python312.dll is linked in (the C++ and GCC
# runtimes, winpthread): a module needs no DLL that Windows and CPython do not ship.
# It must export its PyInit_ function alone.
link_module() {
  local name=$1 pyd="$OUT/$1.cp312-win_amd64.pyd"
  shift
  "$CXX" -shared -static -o "$pyd" "$@" "$OUT/libpython312.a" -Wl,--no-undefined -s
  local dump exports imports dll
  dump=$("$OBJDUMP" -p "$pyd")
  exports=$(echo "$dump" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^\s*\[ *[0-9]*\] *//p')
  if [ "$exports" != "PyInit_$name" ]; then
    echo "check-windows: $name exports $(echo $exports), not PyInit_$name alone" >&2
    exit 1
  fi
  imports=$(echo "$dump" | sed -n 's/^\s*DLL Name: //p' | tr '[:upper:]' '[:lower:]' | sort -u)
  for dll in $imports; do
    case "$dll" in
      python312.dll|kernel32.dll|msvcrt.dll|advapi32.dll|user32.dll|ole32.dll|oleaut32.dll) ;;
      *) echo "check-windows: $name imports $dll, which a Windows machine may not have" >&2; exit 1 ;;
    esac
  done
  echo "check-windows: linked $(basename "$pyd"), no undefined symbol; exports PyInit_$name alone;" \
    "imports" $imports
}
programs_objects=("$OUT/obj/src_brennic_computer_held_programs.o" "$OUT/obj/src_brennic_computer_solving_programs.o")
core_objects=()
for obj in "$OUT"/obj/*.o; do
  [ "$obj" = "${programs_objects[0]}" ] || core_objects+=("$obj")
done
link_module brennic_core "${core_objects[@]}"
link_module _programs "${programs_objects[@]}"

echo "check-windows: running the native driver under wine"
"$CXX" "${CXXFLAGS[@]}" -o "$OUT/driver/programs_driver.exe" tests/windows/programs_driver.cpp \
  src/brennic_computer/solving/programs.cpp -static
# A prefix of its own, made on first use; no display, no runtime installers.
export WINEPREFIX="$OUT/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
if ! timeout 300 "$WINE" "$OUT/driver/programs_driver.exe"; then
  echo "check-windows: the native driver failed under wine" >&2
  exit 1
fi
# wine's own server outlives the driver for a few seconds; ended now, for this prefix only.
WINESERVER=/usr/lib/wine/wineserver64
[ -x "$WINESERVER" ] || WINESERVER=$(command -v wineserver64 || command -v wineserver)
"$WINESERVER" -k 2>/dev/null || true
echo "check-windows: passed"
