"""The suite's sweep of leaked semaphores leaves those of live processes alone."""
import multiprocessing
import os
import time
from pathlib import Path

import pytest

from conftest import sweep_semaphores

pytestmark = pytest.mark.skipif(not Path("/dev/shm").is_dir(), reason="no /dev/shm")


def test_the_sweep_keeps_a_live_processs_own_semaphores_and_removes_orphans():
    began = time.time() - 1
    # Made here, under the start method that names its semaphores (the default from
    # 3.14 on): this process maps it under the C library's temporary name only.
    lock = multiprocessing.get_context("forkserver").RLock()
    own = Path("/dev/shm/sem." + lock._semlock.name.lstrip("/"))
    # Left by a process that was killed: a file nobody maps.
    orphan = Path(f"/dev/shm/sem.mp-sweeptest{os.getpid()}")
    orphan.write_bytes(b"\0" * 32)
    try:
        sweep_semaphores(began)
        assert own.exists() and not orphan.exists()
    finally:
        orphan.unlink(missing_ok=True)
    del lock   # its own clean-up removes the file, as at exit
    assert not own.exists()
