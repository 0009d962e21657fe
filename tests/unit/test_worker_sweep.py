"""The sweep of dead workers' folders kills what a dead worker left running, and
nothing else: not a process that was given the dead worker's pid since."""
import contextlib
import os
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

from brennic_computer.batch import worker

pytestmark = pytest.mark.skipif(not os.path.exists("/proc/self/stat"), reason="needs /proc")


def gone(pid, seconds=5.0):
    """Whether the process ends (or is left a zombie) within `seconds`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True
        except OSError:
            return True
        time.sleep(0.05)
    return False


def own_identity(pid):
    return worker._identity(pid)


def another_start(pid):
    boot, start = worker._identity(pid).split()
    return f"{boot} {int(start) + 1}\n"


def another_boot(pid):
    return f"00000000-0000-0000-0000-000000000000 {worker._identity(pid).split()[1]}\n"


def a_leader():
    """A process that leads a group of its own, as a worker does: the one to spare or kill."""
    process = subprocess.Popen(["sleep", "60"], start_new_session=True)
    return process, process.pid, process.pid


def a_reaped_leader():
    """A worker that died and was reaped, its program still running in its group."""
    shell = subprocess.Popen(["sh", "-c", "sleep 60 & echo $!; read x"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True, start_new_session=True)
    program = int(shell.stdout.readline())
    identity = worker._identity(shell.pid)
    shell.stdin.close()
    shell.wait(10)
    return None, shell.pid, program, identity


def a_dead_pid():
    process = subprocess.Popen([sys.executable, "-c", "pass"], start_new_session=True)
    identity = worker._identity(process.pid)
    process.wait(10)
    return None, process.pid, None, identity


# (case, what the folder names and records, whether the process it names is killed)
CASES = [
    ("the dead worker itself, not yet reaped", a_leader, own_identity, True),
    ("the program of a dead worker reaped since", a_reaped_leader, None, True),
    ("a dead pid", a_dead_pid, None, None),
    ("its pid given to another process since", a_leader, another_start, False),
    ("a folder of another boot", a_leader, another_boot, False),
    ("a folder of a version that recorded nothing", a_leader, lambda pid: "", False),
]


@pytest.mark.parametrize("case, make, record, killed", CASES, ids=[c[0] for c in CASES])
def test_the_sweep_kills_only_what_the_dead_worker_left(tmp_path, case, make, record, killed):
    made = make()
    child, pid, target = made[:3]
    identity = made[3] if record is None else record(pid)
    folder = tmp_path / f"{worker.WORKER_PREFIX}{pid}"
    folder.mkdir()
    (folder / worker.ALIVE).write_text(identity)
    try:
        worker._sweep(str(tmp_path))
        assert not folder.exists()
        if killed is not None:
            assert gone(target, 5 if killed else 0.5) is killed
    finally:
        if target is not None:
            with contextlib.suppress(ProcessLookupError):
                os.kill(target, signal.SIGKILL)
        if child is not None:
            child.wait(10)


def test_a_live_workers_folder_records_it_and_is_kept(tmp_path, monkeypatch):
    monkeypatch.setattr(worker._programs, "hold", lambda: True)  # not this test process's session
    monkeypatch.setattr(tempfile, "tempdir", tempfile.tempdir)
    monkeypatch.setattr(worker._Worker, "folder", None)
    worker._make_worker_folder(str(tmp_path))
    try:
        folder = worker._Worker.folder
        assert (Path(folder) / worker.ALIVE).read_text() == worker._identity(os.getpid())
        worker._sweep(str(tmp_path))
        assert os.path.isdir(folder)
    finally:
        worker._Worker.lock.close()
        worker._Worker.lock = None
