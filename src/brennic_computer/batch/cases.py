"""A parametric study's cases and values: JSON values, checked where they are made (the
cases by the caller before any job, a value by the worker that computed it), and the key
by which the journal knows a case from one run to the next."""
from __future__ import annotations

import hashlib
import json
from typing import Any, Iterable, Sequence

from .layout import case_name

# The JSON of a case or a value is at most this long: each is a cell of the journal, of
# report.csv and of the page, read whole wherever the job is shown.
VALUE_LIMIT = 64 * 1024
# Deeper than this a case or value is not a table's (and may be a structure that holds itself).
DEPTH = 64


class BadCase(ValueError):
    """A case that cannot be a job: refused before any job runs."""


def _kind(value: Any) -> str:
    kind = type(value)
    return kind.__qualname__ if kind.__module__ == "builtins" else f"{kind.__module__}.{kind.__qualname__}"


def json_problem(value: Any, what: str) -> str | None:
    """Why `value` is not a JSON value (None when it is): the first part of it that is
    not, named by where it is (``value['support'][2]``) and by its type. Text, whole
    numbers, finite floats, True/False/None, lists and tuples, dicts with text keys."""
    stack: list[tuple[Any, str, int]] = [(value, what, 0)]
    while stack:
        item, where, depth = stack.pop()
        if item is None or isinstance(item, (str, bool, int)):
            continue
        if isinstance(item, float):
            if item != item or item in (float("inf"), float("-inf")):
                return f"{where} is {item!r}, which JSON has no number for (use None or text)"
            continue
        if depth >= DEPTH:
            return f"{what} is nested deeper than {DEPTH} levels"
        if isinstance(item, dict):
            for key, inner in item.items():
                if not isinstance(key, str):
                    return f"{where} has the key {key!r} ({_kind(key)}): JSON keys are text"
                stack.append((inner, f"{where}[{key!r}]", depth + 1))
        elif isinstance(item, (list, tuple)):
            stack.extend((inner, f"{where}[{i}]", depth + 1) for i, inner in enumerate(item))
        else:
            return f"{where} is a {_kind(item)}, not a JSON value"
    return None


def canonical(value: Any) -> str:
    """The JSON text of a checked value, the same for equal values (keys sorted)."""
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False, allow_nan=False)


def too_big(text: str, what: str) -> str | None:
    size = len(text.encode("utf-8"))
    if size <= VALUE_LIMIT:
        return None
    return (f"{what} is {size:,} bytes of JSON, more than the {VALUE_LIMIT // 1024} KiB a table cell "
            "takes (brennic_computer.batch.cases.VALUE_LIMIT): big data belongs in files, which a "
            "job leaves in its working folder as its outputs")


def key_of(case: Any, text: str) -> str:
    """The journal's key of a case: its name when it has one, else its JSON text."""
    name = case_name(case)
    return text if name is None else name


def digest(text: str) -> str:
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def checked_cases(cases: Iterable[Any]) -> tuple[list[Any], list[str], list[str]]:
    """The cases, each one's key and its JSON text; raises BadCase naming the first case
    that cannot be a job (not JSON, too big, a name another case has)."""
    kept: list[Any] = []
    keys: list[str] = []
    texts: list[str] = []
    first: dict[str, tuple[int, str]] = {}
    for n, case in enumerate(cases):
        problem = json_problem(case, f"case {n}")
        if problem is None:
            text = canonical(case)
            problem = too_big(text, f"case {n}")
        if problem is not None:
            raise BadCase(problem)
        key = key_of(case, text)
        seen = first.setdefault(key, (n, text))
        if seen[1] != text:
            raise BadCase(f"cases {seen[0]} and {n} are both named {key!r} but differ: "
                          "give each case a name of its own")
        kept.append(case)
        keys.append(key)
        texts.append(text)
    return kept, keys, texts


def value_problem(value: Any) -> tuple[str | None, str | None]:
    """(the value's JSON text, None), or (None, why it cannot be the job's value)."""
    problem = json_problem(value, "value")
    if problem is not None:
        return None, problem
    text = json.dumps(value, ensure_ascii=False, allow_nan=False)  # its own order of fields
    problem = too_big(text, "value")
    return (None, problem) if problem else (text, None)


def inputs_digest(prints: Sequence[tuple[str, str]]) -> str:
    """One hash of the study's input files: (name, sha256) of each."""
    return digest(canonical([list(p) for p in prints]))
