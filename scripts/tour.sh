#!/usr/bin/env bash
# Sets up what is missing, then walks through the module against the stand-in installation.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$ROOT/scripts/python-env.sh"
enter_forky_if_needed "$ROOT/scripts/tour.sh" "$@"
bash "$ROOT/scripts/bootstrap.sh"
cd "$ROOT"
source "$ROOT/scripts/python-env.sh"
exec "$VENV/bin/python" -W "ignore:Hosting Mono versions before" examples/tour.py "$@"
