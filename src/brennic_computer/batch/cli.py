"""The command line: ``python -m brennic_computer.batch --help``; a parametric study from
a table of cases: ``python -m brennic_computer.batch map module:function cases.csv``."""
from __future__ import annotations

import argparse
import csv
import importlib
import json
import math
import os
import sys
from pathlib import Path
from typing import Any, Callable, Sequence

from .campaign import Interrupted, map_many, solve_many
from .cases import BadCase
from .connect import check
from .decks import SharedDeck
from .functions import Unreachable
from .jobs import DEFAULT_DATA_SOURCES, DEFAULT_SETTINGS, MODULES, SOLVERS, BatchReport, Installation
from .layout import NOT_RUN, STATUSES
from .journal import JournalError
from .page import render_folder


class _UsageError(Exception):
    pass


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> Any:  # one line, no usage block, status 2
        raise _UsageError(message)


def _parser() -> argparse.ArgumentParser:
    p = _Parser(prog="python -m brennic_computer.batch",
                description="Solve many model files, each job in a worker process of its own.",
                epilog="python -m brennic_computer.batch report RESULTS renders RESULTS/report.html again; "
                       "python -m brennic_computer.batch map --help runs a parametric study.")
    p.add_argument("--solver", required=True, choices=SOLVERS)
    p.add_argument("--in-place", action="store_true",
                   help="solve beside each model instead of in a sandbox folder")
    p.add_argument("--collect", metavar="MODULE:FUNCTION",
                   help="after each solve, FUNCTION(solution, folder) in the worker; what it returns "
                        "is the job's value")
    _common_options(p)
    p.add_argument("models", nargs="+", metavar="MODEL_OR_FOLDER",
                   help='model files; a folder stands for every ".kyrel" file below it')
    return p


def _map_parser() -> argparse.ArgumentParser:
    p = _Parser(prog="python -m brennic_computer.batch map",
                description="A parametric study: FUNCTION(case) for every case of a table, each job in "
                            "a worker process of its own, in an empty working folder of its own.")
    p.add_argument("function", metavar="MODULE:FUNCTION",
                   help="the function to run on each case (its module importable from here)")
    p.add_argument("cases", metavar="CASES",
                   help="cases.csv (one case a row, the header naming the fields; cells that read "
                        "as numbers are numbers, empty ones nothing) or cases.jsonl (one JSON value a line)")
    p.add_argument("--inputs", action="append", default=[], metavar="FILE",
                   help="a file that every case reads (the base model), in each job's working folder; "
                        "may be given more than once")
    _common_options(p)
    return p


def _common_options(p: argparse.ArgumentParser) -> None:
    p.add_argument("--installation", required=True, metavar="DIR", help="installation directory")
    p.add_argument("--module", default="Pelorin", choices=MODULES,
                   help="default: Pelorin")
    p.add_argument("--settings", metavar="FILE", help="settings file (Pelorin.settings)")
    p.add_argument("--data-sources", metavar="FILE", help="data-sources file (DataSources.settings)")
    engine = p.add_mutually_exclusive_group()
    engine.add_argument("--workers", type=int, metavar="N", help="local worker processes (default: CPU count)")
    engine.add_argument("--cluster", metavar="ADDRESS", help="Dask scheduler address, e.g. tls://host:8786")
    tls = p.add_argument_group("TLS to the cluster (all three, as Dask names them)")
    tls.add_argument("--tls-ca-file", metavar="FILE", help="CA certificate that signed the cluster's certificates")
    tls.add_argument("--tls-cert", metavar="FILE", help="this client's certificate")
    tls.add_argument("--tls-key", metavar="FILE", help="this client's private key")
    p.add_argument("--insecure", action="store_true",
                   help="allow plain tcp:// to a scheduler that is not on loopback")
    p.add_argument("--reconnect", type=float, default=120.0, metavar="S",
                   help="seconds to wait for a lost scheduler to come back (default 120)")
    p.add_argument("--wait-for-workers", type=float, default=120.0, metavar="S",
                   help="seconds to wait for workers at a scheduler that has none (default 120)")
    p.add_argument("--timeout", type=float, metavar="S", help="seconds per job")
    p.add_argument("--retries", type=int, default=1, metavar="N", help="re-runs after a worker died (default 1)")
    p.add_argument("--results", required=True, metavar="DIR", help="folder for outputs and the report")
    p.add_argument("--restart", action="store_true",
                   help="start the results folder over, forgetting the campaign it holds")
    p.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                   help="progress bar on standard error (default: when it is a terminal)")
    p.add_argument("--table", action="store_true",
                   help="end with every job, one line each (else the counts and the problems)")


def _tls_files(args: argparse.Namespace) -> tuple[str, str, str] | None:
    files = (args.tls_ca_file, args.tls_cert, args.tls_key)
    if not any(files):
        return None
    if not all(files):
        raise _UsageError("--tls-ca-file, --tls-cert and --tls-key go together: give all three")
    if not args.cluster:
        raise _UsageError("--tls-ca-file, --tls-cert and --tls-key apply to --cluster only")
    for path in files:
        if not os.path.isfile(path):
            raise _UsageError(f"TLS file not found: {path}")
    return files


def _expand(items: Sequence[str]) -> list[str]:
    models = []
    for item in items:
        if os.path.isdir(item):
            found = sorted(str(p) for p in Path(item).rglob("*")
                           if p.suffix.lower() == ".kyrel" and p.is_file())
            if not found:
                raise _UsageError(f"no .kyrel file below {item}")
            models.extend(found)
        elif not os.path.exists(item):
            raise _UsageError(f"model not found: {item}")
        elif not item.lower().endswith(".kyrel"):
            raise _UsageError(f"not a model file (.kyrel): {item}")
        else:
            models.append(item)
    return models


# Of an error, the table shows the first line, up to this long; a line of the summary
# is no longer than LINE_WIDTH.
ERROR_WIDTH = 80
LINE_WIDTH = 100
# The end of a run fits a screenful at any size: this many problem groups (the page's:
# one status and one error text), each with this many of its models.
GROUPS_SHOWN = 4
MODELS_SHOWN = 3


def _first_line(error: str, width: int = ERROR_WIDTH) -> str:
    """An error's first line, cut to `width` ("..." where anything was left out)."""
    line = error.splitlines()[0] if error.strip() else ""
    if len(line) > width or line != error.strip():
        return line[:width - 3] + "..."
    return line


def _table(jobs: Sequence[Any]) -> list[str]:
    """Every job, one line each (--table)."""
    width = max([len("model")] + [len(j.model) for j in jobs])
    lines = [f"{'#':>5}  {'status':<12} {'seconds':>8} {'tries':>5}  {'model':<{width}}  error"]
    for j in jobs:
        status = j.status or NOT_RUN  # lost with the cluster: the rerun takes it
        lines.append(f"{j.index:>5}  {status:<12} {j.seconds:>8.2f} {j.attempts:>5}  "
                     f"{j.model:<{width}}  {_first_line(j.error)}")
    return lines


def _function(named: str, option: str) -> Callable[..., Any]:
    """The function a MODULE:FUNCTION names, imported from here (the current folder is
    on the path)."""
    module_name, colon, name = named.partition(":")
    if not colon or not module_name or not name:
        raise _UsageError(f"{option} must be MODULE:FUNCTION (got {named!r})")
    if "" not in sys.path and os.getcwd() not in sys.path:
        sys.path.insert(0, os.getcwd())
    try:
        found: Any = importlib.import_module(module_name)
    except Exception as exc:
        raise _UsageError(f"{option}: cannot import {module_name}: {type(exc).__name__}: {exc}") from None
    for part in name.split("."):
        found = getattr(found, part, None)
        if found is None:
            raise _UsageError(f"{option}: {module_name} has no {name}")
    if not callable(found):
        raise _UsageError(f"{option}: {named} is not a function")
    return found  # type: ignore[no-any-return]


def _cell(text: str) -> Any:
    """A cell of cases.csv: a number when it reads as one, nothing when empty, else text."""
    if text == "":
        return None
    for kind in (int, float):
        try:
            number = kind(text)
        except ValueError:
            continue
        if isinstance(number, float) and not math.isfinite(number):
            return text
        return number
    return text


def _read_cases(path: str) -> list[Any]:
    if not os.path.isfile(path):
        raise _UsageError(f"cases file not found: {path}")
    kind = os.path.splitext(path)[1].lower()
    try:
        with open(path, encoding="utf-8-sig", newline="") as f:
            if kind == ".csv":
                reader = csv.DictReader(f)
                cases = []
                for row in reader:
                    if None in row or None in row.values():
                        raise _UsageError(f"{path} line {reader.line_num} has another number of cells "
                                          "than the header")
                    cases.append({k: _cell(v) for k, v in row.items()})
            elif kind == ".jsonl":
                cases = []
                for number, line in enumerate(f, 1):
                    if line.strip():
                        try:
                            cases.append(json.loads(line))
                        except ValueError as exc:
                            raise _UsageError(f"{path} line {number} is not JSON: {exc}") from None
            else:
                raise _UsageError(f"cases must be a .csv or .jsonl file: {path}")
    except (OSError, UnicodeDecodeError, csv.Error) as exc:
        raise _UsageError(f"cannot read {path}: {exc}") from None
    if not cases:
        raise _UsageError(f"no cases in {path}")
    return cases


def _summary(report: BatchReport, results: str, table: bool = False, noun: str = "model") -> str:
    """The end of a run: the counts, the problems grouped as the page groups them (the
    first few of each), and where the page is."""
    counts = dict.fromkeys(STATUSES, 0)
    groups: dict[tuple[str, str], list[Any]] = {}   # (status, error) -> [count, models]
    for j in report.jobs:
        status = j.status or NOT_RUN  # lost with the cluster: the rerun takes it
        counts[status] = counts.get(status, 0) + 1
        if status not in ("solved", NOT_RUN):
            group = groups.setdefault((status, j.error), [0, []])
            group[0] += 1
            if len(group[1]) < MODELS_SHOWN:
                group[1].append(j.model)
    lines = _table(report.jobs) if table else []
    total, solved = len(report.jobs), counts.get("solved", 0)
    models = f"{total} {noun}{'s' if total != 1 else ''}"
    if report.skipped:
        before = "solved before and skipped" if noun == "model" else "done before and reused"
        head = f"{models}: {report.skipped} {before}, {solved - report.skipped} now"
    else:
        head = f"{models}: {solved} {'solved' if noun == 'model' else 'done'}"
    others = [f"{n} {s}" for s, n in counts.items() if n and s != "solved"]
    lines.append(head + (f"; {', '.join(others)}" if others else "") + f" ({report.seconds:.1f} s)")
    order = {status: i for i, status in enumerate(STATUSES)}
    ranked = sorted(groups.items(), key=lambda g: (order.get(g[0][0], len(order)), -g[1][0], g[0][1]))
    for (status, error), (count, examples) in ranked[:GROUPS_SHOWN]:
        head = f"  {status}, {count} job{'s' if count != 1 else ''}: "
        lines.append(head + (_first_line(error, LINE_WIDTH - len(head)) or "(no error text)"))
        lines.extend(f"      {model}" for model in examples)
        if count > len(examples):
            lines.append(f"      and {count - len(examples)} more")
    if len(ranked) > GROUPS_SHOWN:
        rest = ranked[GROUPS_SHOWN:]
        lines.append(f"  and {len(rest)} more groups of problems ({sum(g[1][0] for g in rest)} jobs)")
    lines.append(f"report: {os.path.join(results, 'report.html')} "
                 f"(every job, errors in full: {os.path.join(results, 'report.csv')})")
    return "\n".join(lines)


def _report(argv: Sequence[str]) -> int:
    """``report RESULTS``: renders RESULTS/report.html again from the folder's journal."""
    p = _Parser(prog="python -m brennic_computer.batch report",
                description="Render RESULTS/report.html again from the campaign's journal.")
    p.add_argument("results", metavar="RESULTS", help="a campaign's results folder")
    try:
        args = p.parse_args(argv)
        path = render_folder(args.results)
    except (_UsageError, FileNotFoundError, JournalError) as exc:
        print(f"python -m brennic_computer.batch report: error: {exc}", file=sys.stderr)
        return 2
    print(path)
    return 0


def _check_file(option: str, path: str | None, default: str | None) -> str | None:
    """A settings file named by `option`, else the module's `default` (checked only
    where it is read: not for a cluster, whose workers have their own files)."""
    if path is None:
        if default is not None and not os.path.isfile(default):
            raise _UsageError(f"{option} not given, and the module's default file is not there: "
                              f"{default} (name the file with {option})")
        return None
    if not os.path.isfile(path):
        raise _UsageError(f"{option} file not found: {path}")
    return os.path.abspath(path)


def _campaign_options(args: argparse.Namespace) -> tuple[Installation, Any]:
    """The checks of the options both commands share, and the installation and TLS
    files they give."""
    if args.workers is not None and args.workers < 1:
        raise _UsageError("--workers must be at least 1")
    if args.retries < 0:
        raise _UsageError("--retries must not be negative")
    if not args.reconnect >= 0:
        raise _UsageError("--reconnect must not be negative")
    if not args.wait_for_workers >= 0:
        raise _UsageError("--wait-for-workers must not be negative")
    if args.timeout is not None and args.timeout <= 0:
        raise _UsageError("--timeout must be positive")
    if getattr(args, "in_place", False) and args.cluster:
        raise _UsageError("--in-place cannot be used with --cluster: "
                          "cluster workers do not share the caller's folders")
    if os.path.exists(args.results) and not os.path.isdir(args.results):
        raise _UsageError(f"--results is not a folder: {args.results}")
    security = _tls_files(args)
    if args.cluster:
        try:
            check(args.cluster, security, args.insecure)
        except (ValueError, TypeError, OSError) as exc:
            raise _UsageError(str(exc)) from None
    if not os.path.isdir(args.installation):
        raise _UsageError(f"installation directory not found: {args.installation}")
    here = not args.cluster
    settings = _check_file("--settings", args.settings, DEFAULT_SETTINGS if here else None)
    data_sources = _check_file("--data-sources", args.data_sources,
                               DEFAULT_DATA_SOURCES if here else None)
    # On a cluster the path is the workers' own; here, the caller's working folder's.
    directory = args.installation if args.cluster else os.path.abspath(args.installation)
    return Installation(directory, args.module, settings, data_sources), security


def main(argv: Sequence[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else list(argv)
    if argv[:1] == ["report"]:  # the subcommands; every other command line solves
        return _report(argv[1:])
    study = argv[:1] == ["map"]
    try:
        if study:
            args = _map_parser().parse_args(argv[1:])
        else:
            args = _parser().parse_args(argv)
        installation, security = _campaign_options(args)
        if study:
            for path in args.inputs:
                if not os.path.isfile(path):
                    raise _UsageError(f"--inputs file not found: {path}")
            cases = _read_cases(args.cases)
            func = _function(args.function, "MODULE:FUNCTION")
            collect = None
        else:
            models = _expand(args.models)
            collect = None if args.collect is None else _function(args.collect, "--collect")
    except _UsageError as exc:
        return _usage(str(exc))
    engine = dict(installation=installation, results=args.results, workers=args.workers,
                  cluster=args.cluster, timeout=args.timeout, retries=args.retries,
                  progress=args.progress, restart=args.restart, security=security,
                  insecure=args.insecure, reconnect=args.reconnect,
                  wait_for_workers=args.wait_for_workers)
    try:
        if study:
            report = map_many(func, cases, inputs=args.inputs, **engine)
        else:
            report = solve_many(models, args.solver, sandbox=not args.in_place, collect=collect, **engine)
    except ConnectionError as exc:  # the cluster is not there, or refused our certificate
        print(f"python -m brennic_computer.batch: error: {exc}", file=sys.stderr)
        return 1
    except Interrupted as exc:
        print(f"interrupted: {exc.done} of {exc.total} jobs finished; they are in "
              + os.path.join(args.results, "report.html")
              + "; the same command again resumes the campaign", file=sys.stderr)
        return 130
    except KeyboardInterrupt:  # before the campaign's jobs started
        print("interrupted before any job finished", file=sys.stderr)
        return 130
    except (JournalError, SharedDeck, BadCase, Unreachable, FileNotFoundError, ValueError) as exc:
        # another campaign's folder, not a journal, a case that is not JSON, ...
        return _usage(str(exc).splitlines()[0])
    if report.stopped:
        return _usage(f"{report.stopped.splitlines()[0]} (every job would fail the same way; "
                      f"see {os.path.join(args.results, 'report.csv')})")
    print(_summary(report, args.results, args.table, "case" if study else "model"))
    return 0 if report.failed == 0 else 1


def _usage(message: str) -> int:
    print(f"python -m brennic_computer.batch: error: {message}", file=sys.stderr)
    return 2
