"""The typed stubs describe the module as it is registered."""
import ast
import os
import subprocess
import sys
from pathlib import Path

import pytest

import brennic_computer

PACKAGE = Path(brennic_computer.__file__).resolve().parent
ROOT = Path(__file__).resolve().parents[2]


def stub_functions(path):
    tree = ast.parse(path.read_text())
    return [(node.name, [a.arg for a in node.args.args], node.args)
            for node in tree.body if isinstance(node, ast.FunctionDef)]


def test_stub_signatures_match_the_registered_functions(brc):
    stubs = stub_functions(PACKAGE / "brennic_core.pyi")
    registered = [n for n, v in vars(brc).items() if callable(v) and not isinstance(v, type)]
    assert [name for name, _, _ in stubs] == registered
    for name, params, args in stubs:
        assert getattr(brc, name).__doc__.split("\n")[0] == f"{name}({', '.join(params)})"
        assert not args.defaults and not args.kwonlyargs and not args.posonlyargs and not args.vararg


def test_stubs_ship_with_the_package():
    assert (PACKAGE / "py.typed").exists()
    init_stub = (PACKAGE / "__init__.pyi").read_text()
    for name in brennic_computer.__all__:
        assert f"from .brennic_core import {name} as {name}\n" in init_stub


def run_mypy(*paths):
    env = dict(os.environ)
    # An installed package is found through site-packages (which mypy refuses on its
    # search path); a development build is found through MYPYPATH.
    if PACKAGE.parent.name != "site-packages":
        env["MYPYPATH"] = str(PACKAGE.parent)
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary",
                           "--cache-dir", os.devnull, *map(str, paths)],
                          capture_output=True, text=True, env=env)


def test_mypy_checks_scripts_against_the_stubs(tmp_path):
    pytest.importorskip("mypy")
    good = tmp_path / "good.py"
    good.write_text(
        "import brennic_computer as brc\n"
        "ok: bool = brc.setup_brennic_computer('C:/x', brc.BrennicModule.Pelorin)\n"
        "path: str = brc.getKyrel(directory='C:/x')\n"
        "ns, assembly = brc.findNameSpaceAndAssembly('Model')\n"
    )
    bad = tmp_path / "bad.py"
    bad.write_text(
        "import brennic_computer as brc\n"
        "brc.getKyrel(folder='C:/x')\n"
        "n: int = brc.find_first_file('a', '.b')\n"
        "brc.solve('a.kyrel', 'Aster')\n"
    )
    assert run_mypy(good).stdout == ""
    errors = run_mypy(bad).stdout
    assert errors.count("error:") == 3, errors


def test_mypy_accepts_the_tour():
    pytest.importorskip("mypy")
    result = run_mypy(ROOT / "examples" / "tour.py")
    assert result.returncode == 0, result.stdout + result.stderr
