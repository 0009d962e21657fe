#!/usr/bin/env bash
# Sets up what is missing, then runs every test (PYTHON=3.13: on that release, in .venv-3.13).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$ROOT/scripts/python-env.sh"
enter_forky_if_needed "$ROOT/scripts/test.sh" "$@"
bash "$ROOT/scripts/bootstrap.sh"
cd "$ROOT"
source "$ROOT/scripts/python-env.sh"
exec "$VENV/bin/python" -m pytest "$@"
