"""Shared fixtures.

The module keeps its session in module globals for the life of the process, and the
bridge keeps every assembly it loaded. Each test therefore gets the module globals
(and the working directory) back as they were, while what was really loaded into
the process stays loaded.
"""
import os
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
STANDIN = Path(os.environ.get("BRENNIC_STANDIN", ROOT / ".standin"))
INSTALL = STANDIN / "Pelorin"
SETTINGS = STANDIN / "Settings" / "Pelorin.settings"
DATA_SOURCES = STANDIN / "Settings" / "DataSources.settings"

import brennic_computer  # noqa: E402
from brennic_computer import brennic_core as core  # noqa: E402

GUARD_MESSAGE = (
    "Invalid setup! Please call 'from brennic_computer import setup_brennic_computer' "
    "and set up with Pelorin installation directory."
)


def sweep_semaphores(since: float) -> None:
    """Removes the named semaphores made in /dev/shm since `since` that no live process
    has open any more.

    A process has its semaphores mapped, but not always under their names: one it
    created itself (as every process does whose start method is not fork, the default
    from 3.14 on) shows the temporary name the C library made it under, since removed.
    So they are told apart by inode: a live one removed here would make its own
    process's clean-up at exit fail."""
    made = {}
    for path in Path("/dev/shm").glob("sem.mp-*"):
        try:
            st = path.stat()
        except OSError:
            continue
        if st.st_mtime >= since:
            made[st.st_ino] = path
    held = set()
    for maps in Path("/proc").glob("[0-9]*/maps"):
        try:
            for line in maps.read_text().splitlines():
                fields = line.split(None, 5)
                if len(fields) == 6 and fields[5].startswith("/dev/shm/sem."):
                    held.add(int(fields[4]))
        except (OSError, ValueError):
            pass
    for inode in made.keys() - held:
        made[inode].unlink(missing_ok=True)


@pytest.fixture(scope="session", autouse=True)
def _sweep_leaked_semaphores():
    """Tests kill whole process groups (callers, Dask workers with their nannies), and
    the resource trackers that would have removed those processes' named semaphores
    die with them: the files stay in /dev/shm, hundreds per run. They are removed
    after the session."""
    began = time.time() - 1
    yield
    sweep_semaphores(began)


@pytest.fixture(autouse=True)
def _restore_module_state():
    saved = dict(vars(core))
    cwd = os.getcwd()
    yield
    os.chdir(cwd)
    namespace = vars(core)
    for name in [n for n in namespace if n not in saved]:
        del namespace[name]
    for name, value in saved.items():
        if namespace.get(name, object()) is not value:
            setattr(core, name, value)


@pytest.fixture
def brc():
    """The extension module itself."""
    return core


@pytest.fixture
def session(brc):
    """The module set up against the stand-in installation, through the real bridge."""
    if not (INSTALL / "Extensions" / "Brennic.SDK.dll").exists():
        pytest.skip("stand-in installation not built (run scripts/bootstrap.sh)")
    brc._settingsPath_ = str(SETTINGS)
    brc._dataSourcesPath_ = str(DATA_SOURCES)
    assert brc.setup_brennic_computer(str(INSTALL), brc.BrennicModule.Pelorin) is True
    return brc


@pytest.fixture
def fresh_state(brc):
    """Globals as a first setup of the process would find them (what is loaded stays loaded)."""
    for name in ("_exePath_", "_dllPath_", "_Aster_", "_PipeStress_", "_dataPath_",
                 "_projectPath_", "_Application_", "_commandController_", "_CultureInfo_"):
        setattr(brc, name, None)
    brc._validSetup_ = False
    brc._settingsPath_ = str(SETTINGS)
    brc._dataSourcesPath_ = str(DATA_SOURCES)
    return brc


def run_fresh(code, *, cwd=None, env=None):
    """Runs `code` in a new interpreter (for import-time state) and returns the result."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    full_env["BRENNIC_STANDIN"] = str(STANDIN)
    return subprocess.run(
        [sys.executable, "-W", "ignore:Hosting Mono versions before", "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        cwd=cwd,
        env=full_env,
        timeout=300,
    )


@pytest.fixture
def fresh():
    return run_fresh
