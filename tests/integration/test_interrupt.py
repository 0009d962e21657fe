"""Ctrl-C while a solve waits for its worker: the script must still be able to end.

An interrupt that reached the caller while the worker was still inside the host's run
used to leave the process hanging at exit (or dying in the runtime), because the
worker came back from .NET while the interpreter and the bridge shut down."""
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import STANDIN

pytest.importorskip("pythoncom")

SETUP = textwrap.dedent(r'''
    import os, signal, sys
    from pathlib import Path
    standin = Path(os.environ["BRENNIC_STANDIN"])
    import brennic_computer as brc
    core = brc.brennic_core
    core._settingsPath_ = str(standin / "Settings" / "Pelorin.settings")
    core._dataSourcesPath_ = str(standin / "Settings" / "DataSources.settings")
    assert brc.setup_brennic_computer(str(standin / "Pelorin"), brc.BrennicModule.Pelorin)
    work = Path(sys.argv[1])

    def solver_program(name, body):
        """Puts a shell script in the PipeStress program's place, and a model beside it."""
        program = work / name
        program.write_text("#!/bin/sh\n" + body)
        program.chmod(0o755)
        core._PipeStress_ = str(program)
        core.saveKyrel(core.createPipingKyrel(), str(work / "line.kyrel"))
''')

SCRIPT = SETUP + textwrap.dedent(r'''
    solver_program("slow-pipestress", f'sleep {sys.argv[2]}\nexec "{core._PipeStress_}" "$@"\n')

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGALRM, interrupt)
    signal.setitimer(signal.ITIMER_REAL, 0.01)
    core.solve(str(work / "line.kyrel"), "PipeStress", False)
    print("solve returned")
''')


@pytest.mark.parametrize("solver_seconds", [0.05, 1.0], ids=["short-run", "long-run"])
def test_interrupted_in_place_solve_lets_the_script_end(tmp_path, solver_seconds):
    script = tmp_path / "interrupted.py"
    script.write_text(SCRIPT)
    env = dict(os.environ, BRENNIC_STANDIN=str(STANDIN))
    for attempt in range(3):
        work = tmp_path / f"work{attempt}"
        work.mkdir()
        try:
            done = subprocess.run(
                [sys.executable, "-W", "ignore", str(script), str(work), str(solver_seconds)],
                capture_output=True, text=True, env=env, timeout=60)
        except subprocess.TimeoutExpired:
            pytest.fail(f"attempt {attempt}: the interrupted script never ended")
        assert done.returncode in (-signal.SIGINT, 128 + signal.SIGINT), (attempt, done.stderr[-800:])
        assert done.stderr.rstrip().endswith("KeyboardInterrupt"), done.stderr[-800:]
        assert "FATAL" not in done.stderr and "solve returned" not in done.stdout


HUNG = SETUP + textwrap.dedent(r'''
    solver_program("hung-pipestress", f'echo $$ > "{work}/program.pid"\nexec sleep 600\n')
    core.solve(str(work / "line.kyrel"), "PipeStress", False)
    print("solve returned")
''')


def test_second_interrupt_ends_a_hung_solve(tmp_path):
    script = tmp_path / "hung.py"
    script.write_text(HUNG)
    env = dict(os.environ, BRENNIC_STANDIN=str(STANDIN))
    pid_file = tmp_path / "program.pid"
    program = None
    process = subprocess.Popen([sys.executable, "-W", "ignore", str(script), str(tmp_path)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        deadline = time.monotonic() + 120
        while not (pid_file.exists() and pid_file.read_text().strip()):
            assert process.poll() is None, process.communicate()
            assert time.monotonic() < deadline, "the solver program never started"
            time.sleep(0.05)
        program = int(pid_file.read_text())
        time.sleep(0.2)
        process.send_signal(signal.SIGINT)
        time.sleep(1.0)
        assert process.poll() is None, "the first interrupt waits for the run"
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=15)
    finally:
        if process.poll() is None:
            process.kill()
            if program is not None:  # it holds the output pipes open
                try:
                    os.kill(program, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            process.communicate()
    assert process.returncode in (-signal.SIGINT, 128 + signal.SIGINT), err[-800:]
    assert err.rstrip().endswith("KeyboardInterrupt"), err[-800:]
    assert "FATAL" not in err and "solve returned" not in out
    for _ in range(100):
        try:
            os.kill(program, 0)
        except ProcessLookupError:
            break
        time.sleep(0.05)
    else:
        pytest.fail("the hung solver program is still running")
