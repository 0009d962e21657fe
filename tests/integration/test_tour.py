"""The tour runs clean and exercises every function of the module."""
import json
from pathlib import Path

import pytest

from conftest import INSTALL, STANDIN

TOUR = Path(__file__).resolve().parents[2] / "examples" / "tour.py"

pytestmark = pytest.mark.skipif(not (INSTALL / "Extensions").exists(),
                                reason="stand-in installation not built")


def test_tour_runs_clean_and_calls_all_35_functions(fresh):
    result = fresh(f"""
        import json, runpy, sys
        import brennic_computer
        from brennic_computer import brennic_core as core
        called = set()
        names = [n for n, v in vars(core).items() if callable(v) and not isinstance(v, type)]

        def recording(name, fn):
            def wrapper(*args, **kwargs):
                called.add(name)
                return fn(*args, **kwargs)
            return wrapper

        # Calls between the functions go through the module namespace, so the
        # wrappers see those too (the worker thread's run bodies included).
        for name in names:
            wrapper = recording(name, getattr(core, name))
            setattr(core, name, wrapper)
            setattr(brennic_computer, name, wrapper)
        sys.argv = ["tour.py", {str(STANDIN)!r}]
        try:
            runpy.run_path({str(TOUR)!r}, run_name="__main__")
        except SystemExit as e:
            assert e.code == 0, e.code
        print("CALLED " + json.dumps(sorted(called)) + " OF " + json.dumps(names))
    """)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Traceback" not in result.stderr, result.stderr
    last = result.stdout.strip().splitlines()[-1]
    called, names = last[len("CALLED "):].split(" OF ")
    assert len(json.loads(names)) == 35
    assert sorted(set(json.loads(names)) - set(json.loads(called))) == []
    assert "Tour complete." in result.stdout
