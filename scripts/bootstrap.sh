#!/usr/bin/env bash
# Prepares a machine (fresh or not) to build, run and test brennic_computer against
# the stand-in installation. Idempotent: every step checks before it acts.
#   .venv/      CPython 3.12 virtual environment with pythonnet, pytest, mypy and the package
#               (PYTHON=3.13: .venv-3.13/, the same for that release; see python-env.sh)
#   .standin/   the stand-in installation (assemblies, settings, solver programs, pythoncom)
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
source "$ROOT/scripts/python-env.sh"
enter_forky_if_needed "$ROOT/scripts/bootstrap.sh" "$@"

# shellcheck source=scripts/debian-packages.sh
source "$ROOT/scripts/debian-packages.sh"

ensure_mono bootstrap
ensure_debian_packages bootstrap "${BRC_APT_PACKAGES[@]}"

if [ ! -x "$VENV/bin/python" ] ||
   ! "$VENV/bin/python" -c 'import sys; assert "%d.%d" % sys.version_info[:2] == sys.argv[1]' "$BRC_RELEASE" 2>/dev/null; then
  rm -rf "$VENV"
  "$(find_python)" -m venv "$VENV"
fi
# pip on some machines warns about find-links folders of its own configuration that
# do not exist; those lines say nothing about this project.
pip_install() {
  "$VENV/bin/python" -m pip install -q --disable-pip-version-check "$@" 2>&1 |
    { grep -v "^WARNING: Location '.*' is ignored" || true; }
  return "${PIPESTATUS[0]}"
}

# The package is built without build isolation, so the venv carries the build tools
# (cmake and ninja included: a fresh machine may have neither).
# pebble, tqdm and cloudpickle are the package's own dependencies, dask[distributed] its
# "cluster" extra and pandas its "table" extra; the package itself is installed with
# --no-deps below, so they are named here.
# selenium drives Debian's chromium through its chromedriver in the browser tests.
if ! "$VENV/bin/python" -c 'import clr_loader, pythonnet, pytest, mypy, scikit_build_core, pybind11, ninja, cmake, pebble, tqdm, cloudpickle, distributed, pandas, selenium' 2>/dev/null; then
  pip_install "pythonnet>=3" "pytest>=8" "mypy>=1.10" "scikit-build-core>=0.10" "pybind11>=3,<4" ninja "cmake>=3.18" \
    "pebble>=5" "tqdm>=4.60" "cloudpickle>=2" "dask[distributed]>=2024.1" "pandas>=2" "selenium>=4.20"
fi

bash standin/build.sh "$ROOT/.standin"

# The stand-in's pythoncom reaches the interpreter's path the way the real one does:
# through the environment, not through the package.
site=$("$VENV/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
echo "$ROOT/.standin/python" > "$site/brennic_standin.pth"

pip_install --no-build-isolation --no-deps .
