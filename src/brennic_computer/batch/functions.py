"""The caller's own functions (a study's `func`, a campaign's `collect`) on their way to
the workers, and what identifies their code.

A function reaches a worker by name: it must be defined with ``def`` at the top level of
a module or of the script. One of an importable module is found there by its module and
name (the workers import the module); one of ``__main__`` (the script, a notebook) is
sent by value with cloudpickle, with the globals it uses as they are at the call, since
a worker may have no such script to import (a notebook's, or a cluster's). A lambda,
a function defined inside another, or an object that is not found under its own name
is refused before any job: a worker could not get it, or not the same one."""
from __future__ import annotations

import ast
import hashlib
import importlib
import inspect
import marshal
import sys
import textwrap
import types
from typing import Any, Callable

MAIN = "__main__"


class Unreachable(TypeError):
    """A function the workers cannot get."""


def _described(role: str, func: Any) -> str:
    return f"{role} {getattr(func, '__qualname__', None) or type(func).__name__}"


def _found(module: Any, qualname: str) -> Any:
    found = module
    for part in qualname.split("."):
        found = getattr(found, part)
    return found


def ship(func: Any, role: str) -> dict[str, Any]:
    """What a job carries of `func` (`role`: "func" or "collect", for the refusals):
    its name and, for a function of ``__main__``, the function itself, pickled."""
    if not callable(func):
        raise TypeError(f"{role} must be a function (got {type(func).__name__})")
    module_name = getattr(func, "__module__", None)
    qualname = getattr(func, "__qualname__", None)
    advice = "define it with def at the top level of a module or of the script"
    if not isinstance(module_name, str) or not isinstance(qualname, str):
        raise Unreachable(f"{role} is a {type(func).__name__} object, which the workers cannot "
                          f"find by name: {advice}")
    if qualname == "<lambda>" or qualname.endswith(".<lambda>"):
        raise Unreachable(f"{role} is a lambda, which the workers cannot find by name: {advice}")
    if "<locals>" in qualname:
        outer = qualname.split(".<locals>", 1)[0]
        raise Unreachable(f"{role} {qualname.rsplit('.', 1)[-1]} is defined inside {outer}, where "
                          f"the workers cannot find it: {advice}")
    module = sys.modules.get(module_name)
    try:
        same = module is not None and _found(module, qualname) is func
    except AttributeError:
        same = False
    name = f"{module_name}:{qualname}"
    if not same:
        raise Unreachable(f"{role} is not what {name} names (a decorator that hides it, or a name "
                          f"given to something else since): {advice}")
    shipped: dict[str, Any] = {"name": name, "module": module_name, "qualname": qualname,
                               "pickled": None, "code": code_hash(func)}
    if module_name == MAIN:
        cloudpickle: Any = importlib.import_module("cloudpickle")  # no annotations shipped
        try:
            shipped["pickled"] = cloudpickle.dumps(func)
        except Exception as exc:
            raise Unreachable(f"{_described(role, func)} of the script cannot be sent to the workers: "
                              f"{type(exc).__name__}: {exc}") from None
    elif getattr(module, "__spec__", None) is None:
        raise Unreachable(f"{role} {name} is in a module that the workers cannot import "
                          "(it was not imported from the path): put it in a module on the path")
    return shipped


def reachable(shipped: dict[str, Any]) -> str | None:
    """In a worker: None when the function can be had here, else why not."""
    try:
        load(shipped)
    except Exception as exc:
        return f"{type(exc).__name__}: {exc}"
    return None


_loaded: dict[str, Callable[..., Any]] = {}


def load(shipped: dict[str, Any]) -> Callable[..., Any]:
    """In a worker: the function a job carries (kept for the next jobs of the campaign)."""
    key = shipped["name"] + "\0" + shipped["code"]
    func = _loaded.get(key)
    if func is None:
        if shipped["pickled"] is not None:
            import pickle
            func = pickle.loads(shipped["pickled"])
        else:
            func = _found(importlib.import_module(shipped["module"]), shipped["qualname"])
        _loaded.clear()  # one campaign's function at a time
        _loaded[key] = func
    return func


def code_hash(func: Any) -> str:
    """What identifies a function's code: its source as Python parses it (comments and
    layout do not count), else its compiled code without line numbers. Only its own
    code: the functions it calls are not part of it."""
    target = inspect.unwrap(func)
    try:
        text = ast.dump(ast.parse(textwrap.dedent(inspect.getsource(target))))
    except (OSError, TypeError, SyntaxError, IndentationError):
        code = getattr(target, "__code__", None)
        text = repr(_code_parts(code)) if isinstance(code, types.CodeType) else repr(target)
    return hashlib.sha256(text.encode("utf-8", "surrogatepass")).hexdigest()


def _code_parts(code: types.CodeType) -> tuple[Any, ...]:
    consts = tuple(_code_parts(c) if isinstance(c, types.CodeType) else marshal.dumps(c)
                   if _marshallable(c) else repr(c) for c in code.co_consts)
    return (code.co_code, consts, code.co_names, code.co_varnames)


def _marshallable(value: Any) -> bool:
    try:
        marshal.dumps(value)
    except ValueError:
        return False
    return True
