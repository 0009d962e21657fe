"""Campaign workers that share a temporary folder (several workers of a machine, Dask's
among them) sweep what dead workers left there as they start and as a campaign ends:
a live worker that lets its folder go at that moment is never taken for a dead one."""
import os
import subprocess
import sys
import textwrap

import pytest

from brennic_computer.batch import worker

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="a sweep kills nothing on Windows")

# A worker in a process of its own (holding its programs, it leads a group of its own,
# which a sweep kills whole), driven one step at a time.
WORKER = textwrap.dedent("""
    import sys
    from brennic_computer.batch import worker
    worker._init_worker(sys.argv[1])
    print("ready", flush=True)
    for line in sys.stdin:
        if line.strip() == "release":  # as a campaign ends
            worker._release_worker()
        else:  # a job of the next campaign
            worker._init_worker(sys.argv[1])
        print("done", flush=True)
""")


@pytest.mark.parametrize("steps, folder_left", [
    (["release"], False),
    (["release", "job"], True),  # the same process makes its folder again, under the same name
], ids=["released", "released, then a job"])
def test_a_sweep_meeting_a_live_worker_that_lets_its_folder_go_leaves_it_alone(tmp_path, monkeypatch,
                                                                                steps, folder_left):
    env = dict(os.environ, TMPDIR=str(tmp_path), PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    live = subprocess.Popen([sys.executable, "-c", WORKER, str(tmp_path)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True, env=env)
    try:
        assert live.stdout.readline() == "ready\n"
        folder = tmp_path / f"{worker.WORKER_PREFIX}{live.pid}"
        real_lock = worker._lock

        def lock(file, wait):
            # The sweep has opened the live worker's lock file: the worker moves on
            # before the sweep tries its lock.
            if not wait:
                for step in steps:
                    live.stdin.write(step + "\n")
                    live.stdin.flush()
                    assert live.stdout.readline() == "done\n"
            return real_lock(file, wait)

        monkeypatch.setattr(worker, "_lock", lock)
        worker._sweep(str(tmp_path))
        with pytest.raises(subprocess.TimeoutExpired):
            live.wait(0.5)
        assert folder.exists() == folder_left
    finally:
        live.kill()
        live.wait()

