"""A campaign worker's hold on the programs it starts, through the module's own code:
what it stops (everything it started since it held them, at any depth, orphans
included) and what it never touches (itself, what it started before, the rest of a
shell's pipeline). Each case runs in a new interpreter, which holding changes."""
import textwrap

import pytest

PROCESS_STATE = """
import os, subprocess, sys, time
from brennic_computer import _programs

def gone(pid, wait=5.0):
    # Killed orphans wait for whoever reaps them: a zombie is gone as well.
    deadline = time.monotonic() + wait
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] in "ZX":
                    return True
        except FileNotFoundError:
            return True
        time.sleep(0.05)
    return False

def started(command):
    # The shell prints the pid of each program it leaves behind it.
    process = subprocess.Popen(["sh", "-c", command], stdout=subprocess.PIPE, text=True)
    return process, [int(process.stdout.readline()) for _ in range(command.count("echo"))]
"""


def run(fresh, body):
    result = fresh(PROCESS_STATE + textwrap.dedent(body) + "\nprint('CASE DONE')\n")
    assert result.returncode == 0 and "CASE DONE" in result.stdout, (result.stdout, result.stderr[-3000:])


def test_a_worker_stops_everything_it_started_since_it_held_its_programs(fresh):
    run(fresh, """
        before = subprocess.Popen(["sleep", "60"])
        assert _programs.stop() == 0  # nothing held yet
        assert _programs.hold() is True and _programs.hold() is True
        child = subprocess.Popen(["sleep", "60"])
        tree, grandchildren = started("sleep 60 & echo $!; sleep 60 & echo $!; wait")
        quitter, orphans = started("sleep 60 & echo $!")  # its shell ends at once
        quitter.wait()
        assert _programs.stop() == 5  # child, tree's shell, two grandchildren, orphan
        assert child.wait(5) == -9 and tree.wait(5) == -9
        assert all(gone(pid) for pid in grandchildren + orphans)
        assert before.poll() is None, "a program started before holding was stopped"
        assert _programs.stop() == 0
        before.kill()
    """)


def test_a_process_that_leads_only_a_pipeline_group_holds_nothing(fresh):
    # The first program of a shell's pipeline leads the group the others are in.
    run(fresh, """
        os.setpgid(0, 0)
        neighbour = subprocess.Popen(["sleep", "60"])  # stands for the pipeline's next program
        assert _programs.hold() is False
        assert _programs.stop() == 0
        assert neighbour.poll() is None
        neighbour.kill()
    """)
