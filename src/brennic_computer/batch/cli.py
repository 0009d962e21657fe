"""The command line: ``python -m brennic_computer.batch --help``."""
from __future__ import annotations

import argparse
import os
import sys
from pathlib import Path
from typing import Any, Sequence

from ..brennic_core import BrennicModule
from .campaign import solve_many
from .connect import check
from .jobs import NOT_RUN, SOLVERS, STATUSES, BatchReport, Installation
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
                epilog="python -m brennic_computer.batch report RESULTS renders RESULTS/report.html again.")
    p.add_argument("--installation", required=True, metavar="DIR", help="installation directory")
    p.add_argument("--module", default="Pelorin", choices=list(BrennicModule.__members__),
                   help="default: Pelorin")
    p.add_argument("--settings", metavar="FILE", help="settings file (Pelorin.settings)")
    p.add_argument("--data-sources", metavar="FILE", help="data-sources file (DataSources.settings)")
    p.add_argument("--solver", required=True, choices=SOLVERS)
    p.add_argument("--in-place", action="store_true",
                   help="solve beside each model instead of in a sandbox folder")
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
    p.add_argument("--timeout", type=float, metavar="S", help="seconds per job")
    p.add_argument("--retries", type=int, default=1, metavar="N", help="re-runs after a worker died (default 1)")
    p.add_argument("--results", required=True, metavar="DIR", help="folder for outputs and the report")
    p.add_argument("--restart", action="store_true",
                   help="start the results folder over, forgetting the campaign it holds")
    p.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                   help="progress bar on standard error (default: when it is a terminal)")
    p.add_argument("models", nargs="+", metavar="MODEL_OR_FOLDER",
                   help='model files; a folder stands for every ".kyrel" file below it')
    return p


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


# Of an error, the summary table shows the first line, up to this long.
ERROR_WIDTH = 80


def _summary(report: BatchReport, results: str) -> str:
    jobs = report.jobs
    width = max([len("model")] + [len(j.model) for j in jobs])
    lines = [f"{'#':>5}  {'status':<12} {'seconds':>8} {'tries':>5}  {'model':<{width}}  error"]
    counts = dict.fromkeys(STATUSES, 0)
    cut = False
    for j in jobs:
        error = j.error.splitlines()[0] if j.error else ""
        if len(error) > ERROR_WIDTH or error != j.error.strip():
            error, cut = error[:ERROR_WIDTH - 3] + "...", True
        status = j.status or NOT_RUN  # lost with the cluster: the rerun takes it
        counts[status] = counts.get(status, 0) + 1
        lines.append(f"{j.index:>5}  {status:<12} {j.seconds:>8.2f} {j.attempts:>5}  "
                     f"{j.model:<{width}}  {error}")
    solved = counts.get("solved", 0)
    detail = [f"{n} {s}" for s, n in counts.items() if n and s != "solved"]
    if report.skipped:
        detail.append(f"{report.skipped} already solved, skipped")
    report_csv = os.path.join(results, "report.csv")
    if cut:
        lines.append(f"(errors ending in ... are cut short: in full in {report_csv})")
    lines.append(f"{solved} of {len(jobs)} solved"
                 + (f" ({', '.join(detail)})" if detail else "")
                 + f" in {report.seconds:.1f} s; report: {report_csv}")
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


def _check_file(option: str, path: str | None) -> str | None:
    if path is not None and not os.path.isfile(path):
        raise _UsageError(f"{option} file not found: {path}")
    return None if path is None else os.path.abspath(path)


def main(argv: Sequence[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else list(argv)
    if argv[:1] == ["report"]:  # the only subcommand; every other command line solves
        return _report(argv[1:])
    try:
        args = _parser().parse_args(argv)
        if args.workers is not None and args.workers < 1:
            raise _UsageError("--workers must be at least 1")
        if args.retries < 0:
            raise _UsageError("--retries must not be negative")
        if not args.reconnect >= 0:
            raise _UsageError("--reconnect must not be negative")
        if args.timeout is not None and args.timeout <= 0:
            raise _UsageError("--timeout must be positive")
        if args.in_place and args.cluster:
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
        settings = _check_file("--settings", args.settings)
        data_sources = _check_file("--data-sources", args.data_sources)
        models = _expand(args.models)
        # On a cluster the path is the workers' own; here, the caller's working folder's.
        directory = args.installation if args.cluster else os.path.abspath(args.installation)
        installation = Installation(directory, args.module, settings, data_sources)
    except _UsageError as exc:
        return _usage(str(exc))
    try:
        report = solve_many(models, args.solver, installation=installation, sandbox=not args.in_place,
                            results=args.results, workers=args.workers, cluster=args.cluster,
                            timeout=args.timeout, retries=args.retries, progress=args.progress,
                            restart=args.restart, security=security, insecure=args.insecure,
                            reconnect=args.reconnect)
    except ConnectionError as exc:  # the cluster is not there, or refused our certificate
        print(f"python -m brennic_computer.batch: error: {exc}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("interrupted: the jobs that finished are in "
              + os.path.join(args.results, "report.csv"), file=sys.stderr)
        return 130
    except JournalError as exc:  # another campaign's folder, or not a journal
        return _usage(str(exc))
    if report.stopped:
        return _usage(f"{report.stopped.splitlines()[0]} (every job would fail the same way; "
                      f"see {os.path.join(args.results, 'report.csv')})")
    print(_summary(report, args.results))
    return 0 if report.failed == 0 else 1


def _usage(message: str) -> int:
    print(f"python -m brennic_computer.batch: error: {message}", file=sys.stderr)
    return 2
