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
from .jobs import SOLVERS, STATUSES, BatchReport, Installation


class _UsageError(Exception):
    pass


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> Any:  # one line, no usage block, status 2
        raise _UsageError(message)


def _parser() -> argparse.ArgumentParser:
    p = _Parser(prog="python -m brennic_computer.batch",
                description="Solve many model files, each job in a worker process of its own.")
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
    p.add_argument("--timeout", type=float, metavar="S", help="seconds per job")
    p.add_argument("--retries", type=int, default=1, metavar="N", help="re-runs after a worker died (default 1)")
    p.add_argument("--results", required=True, metavar="DIR", help="folder for outputs and the report")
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
        else:
            models.append(item)
    return models


def _summary(report: BatchReport, results: str) -> str:
    width = max([len("model")] + [len(j.model) for j in report.jobs])
    lines = [f"{'#':>5}  {'status':<12} {'seconds':>8} {'tries':>5}  {'model':<{width}}  error"]
    for j in report.jobs:
        error = j.error.splitlines()[0] if j.error else ""
        lines.append(f"{j.index:>5}  {j.status:<12} {j.seconds:>8.2f} {j.attempts:>5}  "
                     f"{j.model:<{width}}  {error[:80]}")
    counts = {s: sum(j.status == s for j in report.jobs) for s in STATUSES}
    detail = ", ".join(f"{n} {s}" for s, n in counts.items() if n and s != "solved")
    lines.append(f"{report.solved} of {len(report.jobs)} solved"
                 + (f" ({detail})" if detail else "")
                 + f" in {report.seconds:.1f} s; report: {os.path.join(results, 'report.csv')}")
    return "\n".join(lines)


def main(argv: Sequence[str] | None = None) -> int:
    try:
        args = _parser().parse_args(argv)
        if args.workers is not None and args.workers < 1:
            raise _UsageError("--workers must be at least 1")
        if args.retries < 0:
            raise _UsageError("--retries must not be negative")
        if args.timeout is not None and args.timeout <= 0:
            raise _UsageError("--timeout must be positive")
        if args.in_place and args.cluster:
            raise _UsageError("--in-place cannot be used with --cluster: "
                              "cluster workers do not share the caller's folders")
        security = _tls_files(args)
        if args.cluster:
            try:
                check(args.cluster, security, args.insecure)
            except (ValueError, TypeError, OSError) as exc:
                raise _UsageError(str(exc)) from None
        if not os.path.isdir(args.installation):
            raise _UsageError(f"installation directory not found: {args.installation}")
        models = _expand(args.models)
        installation = Installation(args.installation, args.module, args.settings, args.data_sources)
    except _UsageError as exc:
        print(f"python -m brennic_computer.batch: error: {exc}", file=sys.stderr)
        return 2
    try:
        report = solve_many(models, args.solver, installation=installation, sandbox=not args.in_place,
                            results=args.results, workers=args.workers, cluster=args.cluster,
                            timeout=args.timeout, retries=args.retries, progress=args.progress,
                            security=security, insecure=args.insecure)
    except ConnectionError as exc:  # the cluster is not there, or refused our certificate
        print(f"python -m brennic_computer.batch: error: {exc}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("interrupted: the jobs that finished are in "
              + os.path.join(args.results, "report.csv"), file=sys.stderr)
        return 130
    print(_summary(report, args.results))
    return 0 if report.failed == 0 else 1
