# Sourced by the scripts: which CPython they build and test with.
#   PYTHON=3.13 bash scripts/test.sh    (default 3.12)
# A release this machine lacks (3.14 and 3.15 on Debian 12, whose glibc is too old for
# Debian's builds of them) is taken from a Debian forky chroot: the script runs again
# there (scripts/forky.sh), on the same clone.
# The default lives in .venv, the folder the README's commands use; any other
# release gets .venv-<release> beside it and its own build folders.
BRC_RELEASE=${PYTHON:-3.12}
case "$BRC_RELEASE" in
  3.12) VENV="$ROOT/.venv"; BUILD_SUFFIX="" ;;
  3.1[3-9]) VENV="$ROOT/.venv-$BRC_RELEASE"; BUILD_SUFFIX="-$BRC_RELEASE" ;;
  *) echo "PYTHON=$BRC_RELEASE: expected a release such as 3.12 or 3.13" >&2; exit 2 ;;
esac

# Releases the forky chroot carries (scripts/forky.sh installs their -dev and -venv).
BRC_FORKY_RELEASES="3.14 3.15"

find_python() {
  if [ -n "${BRC_PYTHON:-}" ]; then echo "$BRC_PYTHON"; return; fi
  local exe="python$BRC_RELEASE"
  if command -v "$exe" >/dev/null 2>&1 && "$exe" -c 'import sys' >/dev/null 2>&1; then
    command -v "$exe"; return
  fi
  local root="${PYENV_ROOT:-$HOME/.pyenv}"
  local found
  found=$(ls -d "$root"/versions/"$BRC_RELEASE".*/bin/"$exe" 2>/dev/null | sort -V | tail -n 1 || true)
  if [ -n "$found" ]; then echo "$found"; return; fi
  echo "bootstrap: CPython $BRC_RELEASE not found (set BRC_PYTHON)" >&2
  exit 1
}

# Runs the calling script again inside the forky chroot when this machine has no
# interpreter of the release and the chroot has one:  enter_forky_if_needed SCRIPT ARGS...
enter_forky_if_needed() {
  [ -z "${BRC_IN_FORKY:-}" ] && [ -z "${BRC_PYTHON:-}" ] || return 0
  case " $BRC_FORKY_RELEASES " in *" $BRC_RELEASE "*) ;; *) return 0 ;; esac
  ( find_python ) >/dev/null 2>&1 && return 0
  exec bash "$ROOT/scripts/forky.sh" env PYTHON="$BRC_RELEASE" bash "$@"
}
