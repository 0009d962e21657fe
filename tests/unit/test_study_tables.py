"""A study's cases and values as data: which are JSON values, how they become a
table's columns, and the names of what a job leaves in its working folder."""
import math
import ntpath
import posixpath
import sys

import pytest

from brennic_computer.batch import BatchReport, JobResult
from brennic_computer.batch.cases import json_problem
from brennic_computer.batch.jobs import _refused_outputs
from brennic_computer.batch.layout import job_stem
from brennic_computer.batch.table import Columns


class Stress(float):
    """A float of someone's library (a numpy scalar is one): still a number."""


class Count:
    pass


@pytest.mark.parametrize("value, problem", [
    ({"a": [1, 2.5, None, True, "x", (3, 4)], "b": {"c": Stress(2.0)}}, None),
    ({"a": {1, 2}}, "value['a'] is a set, not a JSON value"),
    ([0, {"n": Count()}], "value[1]['n'] is a test_study_tables.Count, not a JSON value"),
    ({"a": math.inf}, "value['a'] is inf, which JSON has no number for (use None or text)"),
    ({("x",): 1}, "value has the key ('x',) (tuple): JSON keys are text"),
    (b"bytes", "value is a bytes, not a JSON value"),
])
def test_json_values_and_the_part_that_is_not(value, problem):
    assert json_problem(value, "value") == problem


def test_a_structure_that_holds_itself_is_refused_not_walked_forever():
    loop: list = []
    loop.append(loop)
    assert json_problem(loop, "case 3") == "case 3 is nested deeper than 64 levels"


def test_columns_spread_nested_fields_and_keep_names_apart():
    jobs = [({"name": "a", "support": {"x": 1, "y": 2}, "status": "old"}, {"stress": 5.0, "name": "n"}),
            ({"name": "b", "tags": ["hot"]}, 7),
            (3, None)]
    columns = Columns()
    for case, value in jobs:
        columns.see(case, value)
    assert columns.case_names() == ["name", "support.x", "support.y", "case.status", "tags", "case"]
    assert columns.value_names() == ["stress", "value.name", "value"]
    assert columns.cells(*jobs[0]) == ({"name": "a", "support.x": 1, "support.y": 2, "case.status": "old"},
                                       {"stress": 5.0, "value.name": "n"})
    assert columns.cells(*jobs[1]) == ({"name": "b", "tags": ["hot"]}, {"value": 7})


def test_rows_have_every_column_and_say_how_to_get_pandas(monkeypatch):
    report = BatchReport([JobResult(0, "a", "", "solved", 1.0, case={"t": 1}, value={"s": {"max": 2}}),
                          JobResult(1, "/m/b.kyrel", "Aster", "failed", error="E")])
    assert report.rows() == [
        {"t": 1, "model": None, "status": "solved", "seconds": 1.0, "attempts": 0, "error": "", "s.max": 2},
        {"t": None, "model": "/m/b.kyrel", "status": "failed", "seconds": 0.0, "attempts": 0, "error": "E",
         "s.max": None}]
    assert report.to_pandas()["s.max"].tolist()[0] == 2
    monkeypatch.setitem(sys.modules, "pandas", None)   # as if it were not installed
    with pytest.raises(ImportError, match=r"needs pandas: pip install pandas \(or .*\[table\]\)"):
        report.to_pandas()


@pytest.mark.parametrize("case, stem", [
    ({"name": "T=120 C, support 3"}, "T=120_C,_support_3"),
    ({"name": "../../etc/passwd"}, "_.._etc_passwd"),
    ({"name": "..."}, "case"),
    ("C:\\plant\\x", "C__plant_x"),
    ({"t": 1}, "case"),
    ({"name": "x" * 100}, "x" * 60),
])
def test_a_cases_folder_never_leaves_the_results_folder(case, stem):
    assert job_stem("key", case) == stem


@pytest.mark.parametrize("pathmod, names, refusal", [
    (posixpath, ["sub/curve.csv", "sub/deeper/a.txt", "top.txt"], None),
    (posixpath, ["sub/../../x"], "refused output name 'sub/../../x'"),
    (posixpath, ["/etc/x"], "refused output name '/etc/x'"),
    (posixpath, ["sub", "sub/a"], "refused output name 'sub': a folder of 'sub/a'"),
    (ntpath, ["Sub/a.txt", "sub/A.TXT"], "refused output name 'sub/A.TXT': the same file as 'Sub/a.txt'"),
    (ntpath, ["sub/CON"], "refused output name 'sub/CON': a device name on Windows"),
])
def test_names_below_a_jobs_folder_stay_below_it(pathmod, names, refusal):
    assert _refused_outputs(names, pathmod, nested=True) == refusal
