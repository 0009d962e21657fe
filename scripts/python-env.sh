# Sourced by the scripts: which CPython they build and test with.
#   PYTHON=3.13 bash scripts/test.sh    (default 3.12)
# The default lives in .venv, the folder the README's commands use; any other
# release gets .venv-<release> beside it and its own build folders.
BRC_RELEASE=${PYTHON:-3.12}
case "$BRC_RELEASE" in
  3.12) VENV="$ROOT/.venv"; BUILD_SUFFIX="" ;;
  3.1[3-9]) VENV="$ROOT/.venv-$BRC_RELEASE"; BUILD_SUFFIX="-$BRC_RELEASE" ;;
  *) echo "PYTHON=$BRC_RELEASE: expected a release such as 3.12 or 3.13" >&2; exit 2 ;;
esac
