"""The native file paths at the edges where C++ meets the interpreter.

Each case is a fault that only shows in a process of its own (exit with a daemon
thread, an address-space limit, no thread to be had, a hook or a signal arriving
mid-way, interrupted system calls). Each runs in a new interpreter with no audit
hook, once as the module is and once with its `os` and `shutil` globals replaced by
forwarding proxies (the plain route), and both must end the same way.
"""
import json
import os
import resource
import shutil
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

pytestmark = pytest.mark.skipif(sys.platform != "linux", reason="native paths are Linux-only")

HERE = Path(__file__).resolve().parent

PREAMBLE = f"""
import json, os, resource, signal, sys, threading, time
from pathlib import Path
sys.path[:0] = [{str(HERE)!r}, {str(HERE.parent)!r}]
from brennic_computer import brennic_core as brc
import test_native_paths as t
ROUTE, BASE = sys.argv[1], Path(sys.argv[2])
if ROUTE == "plain":
    brc.os, brc.shutil = t.Forward(brc.os), t.Forward(brc.shutil)

def files(root, count, size=0, width=8):
    root.mkdir(parents=True, exist_ok=True)
    for i in range(count):
        (root / f"{{i:0{{width}}d}}").write_bytes(b"x" * size)
    return root

def left(root):
    return sum(len(names) for _, _, names in os.walk(root)) if root.exists() else 0

def done(**outcome):
    print("OUTCOME", json.dumps(outcome))
"""

SCENARIOS = {
    # A daemon thread inside copyDirectoryToTemp when the interpreter exits: Python
    # ends it from its wait for the interpreter, unwinding whatever is on its stack.
    "exit during a copy": """
        src = BASE / "src"
        for d in range(8):
            files(src / f"d{d}", 40, 4096)
        def copy_forever():
            while True:
                brc.copyDirectoryToTemp(str(src))
        threading.Thread(target=copy_forever, daemon=True).start()
        time.sleep(0.3)
        done(exiting=True)
    """,
    # An address space nearly used up while a folder of long names is listed.
    "no memory while listing": """
        sandbox = files(BASE / "sandbox", 20000, width=200)
        brc._tempDirectory_ = str(sandbox)
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        size = int(next(l for l in open("/proc/self/status") if l.startswith("VmSize")).split()[1]) * 1024
        import io, contextlib
        out = io.StringIO()
        resource.setrlimit(resource.RLIMIT_AS, (size + (2 << 20), hard))
        try:
            with contextlib.redirect_stdout(out):
                brc.disposeSolution()
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        done(printed=out.getvalue().strip(), left=left(sandbox))
    """,
    # No helper thread can be started: every thread's stack is larger than what is
    # left of the address space.
    "no thread to be had": """
        src = BASE / "src"
        for d in range(3):
            files(src / f"d{d}", 30, 1000)
        before = t.snapshot(src, False)
        size = int(next(l for l in open("/proc/self/status") if l.startswith("VmSize")).split()[1]) * 1024
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (size + (256 << 20), hard))
        try:
            threading.Thread(target=print).start()
            raise SystemExit("a thread could still be started")
        except RuntimeError:
            pass
        copied = brc.copyDirectoryToTemp(str(src))
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        done(copied=bool(copied), same=bool(copied) and t.snapshot(copied, False) == before)
    """,
    # An audit hook added by another thread while a removal runs hears the
    # removals after it, and its refusal stops the walk.
    "hook added mid-way": """
        sandbox = files(BASE / "sandbox", 12000)
        first = sandbox / os.listdir(sandbox)[0]  # the first that either walk removes
        heard = []
        def refuse(event, args):
            if event == "os.remove":
                heard.append(args)
                raise PermissionError("refused")
        def add_when_started():
            while first.exists():
                time.sleep(0)
            sys.addaudithook(refuse)
        adder = threading.Thread(target=add_when_started)
        adder.start()
        brc._tempDirectory_ = str(sandbox)
        brc.disposeSolution()
        adder.join()
        done(heard=len(heard) > 0, some_left=left(sandbox) > 0)
    """,
    # Ctrl-C shortly after a removal of many files began.
    "interrupt mid-way": """
        sandbox = files(BASE / "sandbox", 30000)
        def interrupt(signum, frame):
            raise KeyboardInterrupt
        signal.signal(signal.SIGALRM, interrupt)
        brc._tempDirectory_ = str(sandbox)
        signal.setitimer(signal.ITIMER_REAL, 0.04)
        try:
            brc.disposeSolution()
            interrupted = False
        except KeyboardInterrupt:
            interrupted = True
        done(interrupted=interrupted, some_left=left(sandbox) > 0)
    """,
    # Every second copy call interrupted by a signal (strace injects EINTR with a
    # SIGALRM, whose Python handler does nothing).
    "interrupted system calls": """
        signal.signal(signal.SIGALRM, lambda *a: None)
        src = BASE / "src"
        files(src / "a", 2, 3 << 20)
        before = t.snapshot(src, False)
        copied = brc.copyDirectoryToTemp(str(src))
        done(copied=bool(copied), same=bool(copied) and t.snapshot(copied, False) == before)
    """,
}

EXPECTED = {
    "exit during a copy": {"exiting": True},
    "no memory while listing": {"printed": "Impossible to delete temp directory :", "left": 20000},
    "no thread to be had": {"copied": True, "same": True},
    "hook added mid-way": {"heard": True, "some_left": True},
    "interrupt mid-way": {"interrupted": True, "some_left": True},
    "interrupted system calls": {"copied": True, "same": True},
}


def run_scenario(name, route, base):
    base.mkdir(parents=True)
    script = base / "scenario.py"
    script.write_text(PREAMBLE + textwrap.dedent(SCENARIOS[name]))
    env = dict(os.environ, BRC_TEST_WITHOUT_AUDIT_HOOK="1", TMPDIR=str(base))
    command = [sys.executable, "-W", "ignore", str(script), route, str(base)]
    preexec = None
    if name == "interrupted system calls":
        if shutil.which("strace") is None:
            pytest.skip("strace is not installed")
        command = ["strace", "-f", "-qq", "-o", "/dev/null",
                   "-e", "trace=copy_file_range,sendfile",
                   "-e", "inject=copy_file_range:error=EINTR:signal=SIGALRM:when=2+2",
                   "-e", "inject=sendfile:error=EINTR:signal=SIGALRM:when=2+2"] + command
    if name == "no thread to be had":
        def preexec():
            # Threads take their stack size from this limit when the process starts.
            resource.setrlimit(resource.RLIMIT_STACK, (1 << 30, resource.RLIM_INFINITY))
    done = subprocess.run(command, capture_output=True, text=True, env=env, timeout=240,
                          preexec_fn=preexec)
    lines = [line for line in done.stdout.splitlines() if line.startswith("OUTCOME ")]
    return done, (json.loads(lines[-1][8:]) if lines else None)


@pytest.mark.parametrize("name", list(SCENARIOS))
def test_native_path_ends_as_the_plain_route_does(tmp_path, name):
    if os.environ.get("BRC_SANITIZED") and name in ("exit during a copy", "no memory while listing",
                                                     "no thread to be had"):
        # The sanitizer's runtime reserves address space of its own and fails its
        # check on the forced unwind that ends a thread at exit.
        pytest.skip("not meaningful under the sanitizers")
    runs = 8 if name == "exit during a copy" else 1
    outcomes = {}
    for route in ("native", "plain"):
        for attempt in range(runs):
            done, outcome = run_scenario(name, route, tmp_path / f"{route}{attempt}")
            assert done.returncode == 0, (route, attempt, done.returncode, done.stderr[-1500:])
            outcomes.setdefault(route, []).append(outcome)
    assert outcomes["native"] == outcomes["plain"]
    assert outcomes["native"][0] == EXPECTED[name]
