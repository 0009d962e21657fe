"""A campaign as a table: each job's case and value (JSON values) spread into columns,
the same way wherever a table of jobs is made (rows(), report.csv, the page).

A dict's fields are columns, a nested dict's fields are joined to their parent's name
with "." ({"support": {"x": 1}} is the column "support.x"); a list stays one cell. A
case or value that is not a dict is one column, named "case" or "value". A name that a
column before it already has (the job's own fields, then the case's) gets its source
in front: a case field "status" is the column "case.status", a value field that a case
field has already is "value.<name>". The columns are the union over the jobs, in the
order they were first met, so that every row has the same ones."""
from __future__ import annotations

import json
from typing import Any, Iterable, Iterator

# The job's own fields in rows(), between the case's and the value's.
ROW_FIELDS = ("status", "seconds", "attempts", "error")


def _flat(value: dict[str, Any]) -> bool:
    return not any(type(item) is dict and item for item in value.values())


def _shape(value: Any) -> Any:
    """What the columns of a value depend on: a flat dict's keys, else its type (None
    for a nested dict, which is walked every time)."""
    if isinstance(value, dict):
        return tuple(value) if _flat(value) else None
    return type(value)


def flatten(value: Any, name: str) -> Iterable[tuple[str, Any]]:
    """(column, cell) of one JSON value; `name` is the column of a value that is not a dict."""
    if not isinstance(value, dict):
        return ((name, value),)
    if _flat(value):  # the usual case, without a walk
        return value.items()
    return _nested(value)


def _nested(value: dict[str, Any]) -> Iterator[tuple[str, Any]]:
    for key, item in value.items():
        if isinstance(item, dict) and item:
            for inner, cell in flatten(item, ""):
                yield f"{key}.{inner}", cell
        else:
            yield str(key), item


class Columns:
    """The columns of a set of jobs: fed every job's case and value (`see`), then asked
    for the names (`names`) and each job's cells under them (`cells`)."""

    def __init__(self, taken: Iterable[str] = ROW_FIELDS) -> None:
        self.taken = tuple(taken)
        self._case: dict[str, None] = {}
        self._value: dict[str, None] = {}
        self._named: tuple[dict[str, str], dict[str, str]] | None = None
        self._last: tuple[Any, Any] = ((), ())  # the fields of the job seen last

    def see(self, case: Any, value: Any) -> None:
        shapes = (_shape(case), _shape(value))
        if shapes == self._last and None not in shapes:  # a study's jobs mostly have the same fields
            return
        self._last = shapes
        self._named = None
        if case is not None:
            self._case.update((k, None) for k, _ in flatten(case, "case"))
        if value is not None:
            self._value.update((k, None) for k, _ in flatten(value, "value"))

    def _names(self) -> tuple[dict[str, str], dict[str, str]]:
        if self._named is None:
            taken = set(self.taken)
            case = {k: (f"case.{k}" if k in taken else k) for k in self._case}
            taken.update(case.values())
            value = {k: (f"value.{k}" if k in taken else k) for k in self._value}
            self._named = case, value
        return self._named

    def case_names(self) -> list[str]:
        return list(self._names()[0].values())

    def value_names(self) -> list[str]:
        return list(self._names()[1].values())

    def cells(self, case: Any, value: Any) -> tuple[dict[str, Any], dict[str, Any]]:
        """The case's cells and the value's, by column name (a job lacks the columns
        that others have and it has not)."""
        case_names, value_names = self._names()
        return ({case_names[k]: v for k, v in flatten(case, "case")} if case is not None else {},
                {value_names[k]: v for k, v in flatten(value, "value")} if value is not None else {})


def csv_cell(cell: Any) -> str:
    """A cell as report.csv writes it: text as it is, nothing as nothing, the rest as JSON."""
    if cell is None:
        return ""
    if isinstance(cell, str):
        return cell
    return json.dumps(cell, allow_nan=False)
