"""results/report.html: a campaign as a page that people look at.

One self-contained file (styles, data and its small script inline; nothing is fetched),
so that it opens offline and from a file share. The charts are SVG drawn here, readable
without any script: a library's bundle alone (several MB) would take most of the size
budget of a thousand-job page, and the charts are a few rectangles. Only the table of
all jobs has a script (sorting, filtering, paging), over columns of data embedded as JSON.

Past a few thousand jobs no one reads single bars: the timeline then shows jobs finished
per interval and busy workers over time instead, and the table is paged.
"""
from __future__ import annotations

import collections
import html
import json
import math
import os
import pathlib
import re
import shlex
import string
import tempfile
import time
from importlib import resources
from typing import Any, Iterable, Sequence
from urllib.parse import quote

from .layout import NOT_RUN, STATUSES, job_folder_name, job_stem, model_stem, write_atomically
from .journal import CALL, CALLER, Journal, path_in

FILE = "report.html"
PENDING = "pending"  # a job of the journal that has not ended yet (status '')
LABELS = (*STATUSES, PENDING)
# One colour per status, everywhere on the page (summary, timeline, histogram, table).
COLOURS = {"solved": "#2f9e44", "no solution": "#e8a317", "failed": "#d9342b",
           "timeout": "#7b4fc9", "worker died": "#3d3d3d", PENDING: "#adb5bd", NOT_RUN: "#adb5bd"}
RELOAD_SECONDS = 5         # a live page's reloads; a big one (megabytes, maybe from a share)...
RELOAD_SECONDS_BIG = 30    # ...reloads less often
BARS_UP_TO = 2000          # single bars on the timeline up to this many jobs...
LANES_UP_TO = 200          # ...and this many worker lanes; aggregated beyond
INTERVALS = 120            # of the aggregated timeline
PAGE_ROWS = 100            # of the table
PROBLEM_GROUPS = 60        # groups shown in full; the rest are summed up in one line
EXAMPLES = 3               # example models per problem group
PRINTED_LINES = 20         # the last lines printed by a group's first job

_W = 1160                  # SVG user units; the charts scale to the page's width
_W_SMALL = 720             # ...and to a notebook's


def _css_class(label: str) -> str:
    return "s-" + label.replace(" ", "-")


def _label(status: str) -> str:
    return status if status else PENDING


# --- what the page is made of ------------------------------------------------------


# The columns of a job row that the page reads, in this order (case and value: JSON
# text or decoded; rows without them are jobs without either).
ROW = ("idx", "model", "status", "seconds", "attempts", "started", "ended", "worker", "error", "printed",
       "case", "value")


class _Data:
    """The page's columns, built column by column from the job rows (tuples in ROW's
    order): at 100 000 jobs a loop of appends per job would take most of the time."""

    def __init__(self, rows: Iterable[Sequence[Any]], folders: set[str] | None,
                 live: bool = True) -> None:
        rows = [r if len(r) == len(ROW) else (*r, *(None,) * (len(ROW) - len(r))) for r in rows]
        self.count = len(rows)
        # What the reader is told a job without an end is: still to come, or left out.
        self.labels = LABELS if live else (*STATUSES, NOT_RUN)
        (idx, models, statuses, seconds, attempts, started, ended, workers, errors,
         printed, cases, values) = (list(c) for c in zip(*rows)) if rows else ([] for _ in ROW)
        cases, values = _decoded(cases), _decoded(values)
        # A study's jobs are named by their cases (the journal's model column holds a
        # key, not a path): the table shows the case's fields instead.
        self.study = any(c is not None for c in cases)
        self.fields = study_page.Fields(cases, values)
        code = {label: i for i, label in enumerate(LABELS)}
        code[""] = code[PENDING]
        self.idx: list[int] = idx
        self.models: list[str] = models
        self.status: list[int] = [code[s] for s in statuses]
        self.seconds: list[float] = [round(s or 0.0, 3) for s in seconds]
        self.attempts: list[int] = [a or 0 for a in attempts]
        # solved before, and found unchanged by the latest run, which did not run them
        self.skipped = sum(1 for k, a in zip(self.status, self.attempts) if k == 0 and not a)
        self.started: list[float | None] = started
        self.ended: list[float | None] = ended
        self.counts = dict.fromkeys(LABELS, 0)
        for k, n in collections.Counter(self.status).items():
            self.counts[LABELS[k]] = n
        self.workers: dict[str, int] = {}
        self.worker = [self.workers.setdefault(w or "", len(self.workers)) for w in workers]
        self.errors: dict[str, int] = {"": 0}
        self.error = [self.errors.setdefault(e or "", len(self.errors)) for e in errors]
        bases = ([m.rpartition(os.sep)[2] for m in models] if os.altsep is None
                 else [os.path.basename(m) for m in models])
        self.stem = [model_stem(b) for b in bases]
        # the stem of each job's folder, where it is not the model's (a case's name)
        self.case_stem = [job_stem(m, c) for m, c in zip(models, cases)] if self.study else None
        self.dirs: dict[str, int] = {}
        self.dir = [self.dirs.setdefault(m[:len(m) - len(b)], len(self.dirs)) for m, b in zip(models, bases)]
        self.suffixes: dict[str, int] = {}
        self.suffix = [self.suffixes.setdefault(b[len(s):], len(self.suffixes))
                       for b, s in zip(bases, self.stem)]
        found = folders or set()
        self.folder = [1 if job_folder_name(i, s) in found else 0
                       for i, s in zip(idx, self.case_stem or self.stem)]
        # (status, error) -> [count, example job positions, printed lines of the first]
        self.problems: dict[tuple[str, str], list[Any]] = {}
        for n, k in enumerate(self.status):
            if k == 0 or LABELS[k] == PENDING:
                continue
            key = (LABELS[k], errors[n] or "")
            group = self.problems.get(key)
            if group is None:
                lines = printed[n]
                if isinstance(lines, str):
                    lines = json.loads(lines)
                self.problems[key] = [1, [n], list(lines or [])[-PRINTED_LINES:]]
            else:
                group[0] += 1
                if len(group[1]) < EXAMPLES:
                    group[1].append(n)

    def link(self, n: int) -> str:
        if not self.folder[n]:
            return ""
        name = job_folder_name(self.idx[n], (self.case_stem or self.stem)[n])
        return _a(name + "/", name + "/")

    def name(self, n: int) -> str:
        """The job as a reader knows it: its model's path, or its case's key."""
        return _e(self.models[n]) if self.study else _path(self.models[n])

    def table_json(self) -> str:
        data = {"page": PAGE_ROWS, "labels": list(self.labels), "workers": list(self.workers), "dirs": _front_coded(self.dirs),
                "suffixes": list(self.suffixes), "errors": list(self.errors),
                "idx": self.idx, "status": self.status, "seconds": self.seconds,
                "attempts": self.attempts, "worker": self.worker, "dir": self.dir,
                "stem": self.stem, "suffix": self.suffix, "error": self.error, "folder": self.folder,
                "fields": self.fields.embedded(), "cstem": self.case_stem}
        # Inside <script>: no "</script>" or "<!--" may appear, and JSON allows \u003c.
        return json.dumps(data, separators=(",", ":")).replace("<", "\\u003c")


def _decoded(column: list[Any]) -> list[Any]:
    """A column of JSON texts (the journal's), or of values decoded already (a report in
    memory), as values. Texts in one parse: a parse per job would be 2 s of 100 000."""
    if not any(isinstance(v, str) for v in column):
        return column
    if all(v is None or isinstance(v, str) for v in column):
        decoded: list[Any] = json.loads("[" + ",".join("null" if v is None else v for v in column) + "]")
        return decoded
    return [json.loads(v) if isinstance(v, str) else v for v in column]


def _front_coded(texts: Iterable[str]) -> list[Any]:
    """Each text as [length of the prefix it shares with the one before, the rest]:
    model folders repeat their parents' paths, which at 100 000 jobs in folders of their
    own would be most of the page."""
    coded: list[Any] = []
    before = ""
    for text in texts:
        same, most = 0, min(len(text), len(before))
        while same < most:   # the longest shared prefix, by halving: slices compare in C
            mid = (same + most + 1) // 2
            if text[:mid] == before[:mid]:
                same = mid
            else:
                most = mid - 1
        coded.append([same, text[same:]])
        before = text
    return coded


def _a(href: str, text: str) -> str:
    return f'<a href="{html.escape(quote(href))}">{html.escape(text)}</a>'


def _e(text: Any) -> str:
    return html.escape(str(text))


def _path(text: str) -> str:
    """A path that may break after its separators rather than anywhere."""
    return _e(text).replace("/", "/<wbr>").replace("\\", "\\<wbr>")


def _command(command: Sequence[str]) -> str:
    """A command line as a shell takes it, breaking between its arguments rather than
    inside them (inside a path only after a separator, if it must)."""
    return " ".join(f'<span class="arg">{_path(shlex.quote(arg))}</span>' for arg in command)


def _clock(t: float | None) -> str:
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(t)) if t else "—"


def _duration(s: float) -> str:
    if s < 60:
        return f"{s:.1f} s" if s < 10 else f"{s:.0f} s"
    if s < 3600:
        return f"{int(s // 60)} min" + (f" {int(s % 60):02d} s" if int(s % 60) else "")
    return f"{int(s // 3600)} h" + (f" {int(s % 3600 // 60):02d} min" if int(s % 3600 // 60) else "")


def _clock_for(span: float) -> Any:
    """How an axis of `span` seconds tells time: seconds for short ones, else a clock."""
    return (lambda v: f"{_num(v)} s") if span < 120 else _elapsed


def _elapsed(s: float) -> str:
    s = round(s)
    return f"{s // 3600}:{s % 3600 // 60:02d}:{s % 60:02d}" if s >= 3600 else f"{s // 60}:{s % 60:02d}"


# Tick steps: seconds, then minutes and hours in the steps a clock is read in.
_TIME_STEPS = (0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200,
               10800, 21600, 43200, 86400)


def _ticks(hi: float, n: int = 8, steps: Sequence[float] | None = None, cover: bool = False) -> list[float]:
    """Round values from 0 to about `hi` (past it with `cover`), at most about `n` of them."""
    if hi <= 0:
        return [0.0]
    raw = hi / n
    if steps is not None and raw <= steps[-1]:
        step = next(s for s in steps if s >= raw)
    else:
        mag = 10 ** math.floor(math.log10(raw))
        step = next(m * mag for m in (1, 2, 5, 10) if m * mag >= raw)
    last = math.ceil(hi / step - 1e-9) if cover else int(hi / step + 1e-9)
    return [i * step for i in range(last + 1)]


# --- SVG charts ---------------------------------------------------------------------


def _axis(x0: float, x1: float, y: float, hi: float, fmt: Any, steps: Sequence[float] | None) -> str:
    parts = [f'<line class="ax" x1="{x0}" y1="{y}" x2="{x1}" y2="{y}"/>']
    for v in _ticks(hi, 10, steps):
        x = x0 + (x1 - x0) * v / hi
        parts.append(f'<line class="tk" x1="{x:.1f}" y1="{y}" x2="{x:.1f}" y2="{y + 4}"/>'
                     f'<text class="tl" x="{x:.1f}" y="{y + 15}">{_e(fmt(v))}</text>')
    return "".join(parts)


def _log_axis(x0: float, x1: float, y: float, lo: float, hi: float) -> str:
    parts = [f'<line class="ax" x1="{x0}" y1="{y}" x2="{x1}" y2="{y}"/>']
    span = math.log(hi / lo)
    for k in range(math.floor(math.log10(lo)), math.ceil(math.log10(hi)) + 1):
        for m in (1, 2, 5):
            v = m * 10.0 ** k
            if lo <= v <= hi:
                x = x0 + (x1 - x0) * math.log(v / lo) / span
                parts.append(f'<line class="tk" x1="{x:.1f}" y1="{y}" x2="{x:.1f}" y2="{y + 4}"/>'
                             f'<text class="tl" x="{x:.1f}" y="{y + 15}">{_e(_num(v))} s</text>')
    return "".join(parts)


def _stacked(svg_id: str, edges_hi: float, stacks: Sequence[Sequence[float]], titles: list[str],
             mark: str, fmt: Any, steps: Sequence[float] | None, height: int = 170, axis: Any = None,
             y_label: str = "", series: Sequence[str] = LABELS, ceiling: float | None = None,
             counts: bool = True) -> str:
    """Stacked columns (one per interval, one segment per series with a count)."""
    left, right, top, bottom = 56, 12, 10, 26
    plot_h = height - top - bottom
    width = _W - left - right
    peak = max(max((sum(s) for s in stacks), default=0), ceiling or 0) or 1
    yticks = _ticks(peak, 5, cover=True)
    if counts and yticks[1:2] < [1]:
        yticks = [float(v) for v in range(math.ceil(peak) + 1)]   # no half jobs
    peak = yticks[-1]
    bw = width / max(len(stacks), 1)
    parts = [f'<svg id="{svg_id}" class="chart" viewBox="0 0 {_W} {height}" role="img" '
             f'aria-label="{svg_id}" preserveAspectRatio="xMinYMin meet">']
    for v in yticks:
        y = top + plot_h * (1 - v / peak)
        parts.append(f'<line class="grid" x1="{left}" y1="{y:.1f}" x2="{_W - right}" y2="{y:.1f}"/>'
                     f'<text class="yl" x="{left - 6}" y="{y + 4:.1f}">{_e(_num(v))}</text>')
    if y_label:
        parts.append(f'<text class="yt" transform="translate(12 {top + plot_h / 2}) rotate(-90)">'
                     f'{_e(y_label)}</text>')
    for i, stack in enumerate(stacks):
        y = top + plot_h
        x = left + i * bw
        for k, value in enumerate(stack):
            if not value:
                continue
            h = plot_h * value / peak
            y -= h
            parts.append(f'<rect class="{mark} {_css_class(series[k])}" x="{x + 0.5:.1f}" y="{y:.1f}" '
                         f'width="{max(bw - 1, 0.8):.1f}" height="{h:.1f}"><title>{_e(titles[i])}'
                         f'</title></rect>')
    if ceiling:
        y = top + plot_h * (1 - ceiling / peak)
        parts.append(f'<line class="ceiling" x1="{left}" y1="{y:.1f}" x2="{_W - right}" y2="{y:.1f}">'
                     f'<title>{_num(ceiling)}</title></line>')
    parts.append(axis(left, _W - right, top + plot_h) if axis else
                 _axis(left, _W - right, top + plot_h, edges_hi, fmt, steps))
    parts.append("</svg>")
    return "".join(parts)


def _num(v: float) -> str:
    if v == int(v) or v >= 100:
        return f"{v:,.0f}"
    return f"{v:.1f}" if v >= 1 else f"{v:.2g}"


class _Times:
    """Where each job sits in time on the timeline (seconds from the run's start)."""

    def __init__(self, data: _Data, run_started: float | None) -> None:
        self.jobs: list[int] = []          # positions in data of the jobs drawn
        self.start: list[float] = []
        self.end: list[float] = []
        self.note = ""
        # drawn are the earlier runs that computed the results, this one having reused them all
        self.earlier = False
        spans = {n: (s, e) for n, (s, e) in enumerate(zip(data.started, data.ended))
                 if s is not None and e is not None}
        if spans:
            # Jobs solved by an earlier run of the folder belong to that run's timeline.
            timed = [n for n, (s, _) in spans.items() if (run_started is None or s >= run_started - 1)
                     and (data.status[n] or data.attempts[n])]   # not those this run skipped
            if not timed and data.skipped:
                timed = sorted(spans)
                self.earlier = True
            t0 = min((spans[n][0] for n in timed), default=0.0)
            self.jobs = timed
            self.start = [spans[n][0] - t0 for n in timed]
            self.end = [max(spans[n][1] - t0, self.start[i]) for i, n in enumerate(timed)]
            left_out = data.count - data.counts[PENDING] - len(timed)
            if self.earlier:
                self.note = (f"The latest run reused all {data.skipped:,} results, unchanged since they "
                             "were computed: drawn are the runs that computed them"
                             + (f" ({left_out:,} without recorded times left out)." if left_out else "."))
            elif left_out:
                self.note = (f"{left_out:,} finished job{'s' if left_out != 1 else ''} not drawn "
                             "(from an earlier run of this folder, or without recorded times).")
        else:
            # No recorded times (a report kept in memory): each worker's jobs end to end.
            clock: dict[int, float] = {}
            for n in range(data.count):
                if data.status[n] == len(LABELS) - 1:
                    continue
                w = data.worker[n]
                s = clock.get(w, 0.0)
                clock[w] = s + data.seconds[n]
                self.jobs.append(n)
                self.start.append(s)
                self.end.append(s + data.seconds[n])
            if self.jobs:
                self.note = "No start times recorded: each worker's jobs are drawn end to end."
        self.span = max(self.end, default=0.0) or 1.0


def _timeline(data: _Data, times: _Times, workers_planned: int | None, small: bool = False) -> str:
    if not times.jobs:
        return f'<p class="none">{_e(times.note or "No job has finished yet.")}</p>'
    lane_of, names = _lane_of(data, times)
    if len(times.jobs) <= BARS_UP_TO and len(names) <= LANES_UP_TO:
        return _lanes(data, times, lane_of, names, small)
    return _aggregated(data, times, workers_planned)


def _lane_of(data: _Data, times: _Times) -> tuple[list[int], list[str]]:
    """The lane of each job drawn, and each lane's name: one per worker, in the order
    they began. Jobs of no known worker (those a timeout stopped with their worker) get
    lanes of their own, as few as keep them from lying over each other."""
    workers = list(data.workers)
    first: dict[int, float] = {}
    unknown: list[int] = []
    for k, n in enumerate(times.jobs):
        w = data.worker[n]
        if workers[w]:
            first[w] = min(first.get(w, times.start[k]), times.start[k])
        else:
            unknown.append(k)
    order = sorted(first, key=lambda w: (first[w], w))
    lane = {w: i for i, w in enumerate(order)}
    names = [workers[w] for w in order]
    lane_of = [lane.get(data.worker[n], -1) for n in times.jobs]
    ends: list[float] = []   # of the unknown workers' lanes, the end of their last job
    for k in sorted(unknown, key=lambda k: times.start[k]):
        free = next((i for i, end in enumerate(ends) if end <= times.start[k]), None)
        if free is None:
            free = len(ends)
            ends.append(0.0)
            names.append("(worker stopped)")
        ends[free] = times.end[k]
        lane_of[k] = len(order) + free
    return lane_of, names


def _lanes(data: _Data, times: _Times, lane_of: list[int], lanes: list[str], small: bool) -> str:
    names = list(data.workers)
    # A notebook's view is narrower: fewer units, so that its text stays readable.
    full = _W_SMALL if small else _W
    left, right, top, bottom = (110 if small else 150), 12, 6, 26
    lane_h = max(4.0, min(24.0, (180 if small else 420) / len(lanes)))
    height = int(top + lane_h * len(lanes) + bottom)
    width = full - left - right
    scale = width / times.span
    parts = [f'<svg id="timeline" class="chart lanes" viewBox="0 0 {full} {height}" role="img" '
             f'aria-label="timeline" preserveAspectRatio="xMinYMin meet">']
    for i, name in enumerate(lanes):
        y = top + i * lane_h
        if i % 2:
            parts.append(f'<rect class="band" x="{left}" y="{y:.1f}" width="{width}" height="{lane_h:.1f}"/>')
        if lane_h >= 9:
            parts.append(f'<text class="lane" x="{left - 6}" y="{y + lane_h / 2 + 4:.1f}">'
                         f'{_e(_short(name))}</text>')
    pad = min(2.0, lane_h * 0.15)
    for k, n in enumerate(times.jobs):
        x = left + times.start[k] * scale
        wide = max((times.end[k] - times.start[k]) * scale, 1.5)
        y = top + lane_of[k] * lane_h + pad
        label = LABELS[data.status[n]]
        parts.append(f'<rect class="job {_css_class(label)}" x="{x:.1f}" y="{y:.1f}" width="{wide:.1f}" '
                     f'height="{lane_h - 2 * pad:.1f}"><title>{_e(data.models[n])}\n{label} · '
                     f'{data.seconds[n]:.2f} s · {_e(names[data.worker[n]] or "worker stopped")}</title></rect>')
    parts.append(_axis(left, full - right, top + lane_h * len(lanes), times.span, _clock_for(times.span),
                       _TIME_STEPS))
    parts.append("</svg>")
    chart = _noted(times, "".join(parts))
    return (f'<p class="caption">One lane per worker process, one bar per job (hover for the '
            f'{"case" if data.study else "model"}, status and seconds); time since the first job '
            f'started.</p>{chart}')


def _noted(times: _Times, chart: str) -> str:
    """The chart with the timeline's note: first when it says whose runs are drawn."""
    if not times.note:
        return chart
    if times.earlier:
        return f'<p class="note reused">{_e(times.note)}</p>{chart}'
    return f'{chart}<p class="note">{_e(times.note)}</p>'


def _aggregated(data: _Data, times: _Times, workers_planned: int | None) -> str:
    step = _ticks(times.span, INTERVALS, _TIME_STEPS)[1] if times.span > 0 else 1.0
    bins = max(1, math.ceil(times.span / step))
    finished = [[0] * len(LABELS) for _ in range(bins)]
    busy = [0.0] * bins
    for k, n in enumerate(times.jobs):
        s, e = times.start[k], times.end[k]
        finished[min(int(e / step), bins - 1)][data.status[n]] += 1
        b = int(s / step)
        while b < bins and b * step < e:
            busy[b] += min(e, (b + 1) * step) - max(s, b * step)
            b += 1
    busy = [round(b / step, 2) for b in busy]
    titles = []
    for i, stack in enumerate(finished):
        what = ", ".join(f"{c:,} {LABELS[k]}" for k, c in enumerate(stack) if c) or "none"
        titles.append(f"{_elapsed(i * step)}–{_elapsed((i + 1) * step)}: {what} finished")
    jobs_chart = _stacked("timeline", bins * step, finished, titles, "agg", _elapsed, _TIME_STEPS,
                          height=190, y_label="jobs finished")
    busy_titles = [f"{_elapsed(i * step)}–{_elapsed((i + 1) * step)}: {b:.1f} workers busy on average"
                   for i, b in enumerate(busy)]
    busy_chart = _stacked("busy", bins * step, [[b] for b in busy], busy_titles, "busy", _elapsed,
                          _TIME_STEPS, height=150, y_label="busy workers", series=("busy",),
                          ceiling=workers_planned, counts=False)
    planned = f" (of {workers_planned} planned)" if workers_planned else ""
    return (f'<p class="caption">{len(times.jobs):,} jobs on {len({data.worker[n] for n in times.jobs}):,} '
            f'worker processes: too many for one bar each. Jobs finished per {_duration(step)} by status, '
            f'and busy workers{planned} on average per interval; hover for numbers.</p>'
            f'{_noted(times, jobs_chart + busy_chart)}')


def _durations(data: _Data) -> str:
    done = [n for n in range(data.count) if LABELS[data.status[n]] != PENDING]
    if not done:
        return '<p class="none">No job has finished yet.</p>'
    seconds = sorted(data.seconds[n] for n in done)
    longest = seconds[-1] or 1.0
    typical = seconds[len(seconds) // 2]
    if longest > 1 and longest > 20 * max(typical, 0.01):
        # A few long jobs (timeouts) would squeeze all others into the first column.
        lo = 10.0 ** math.floor(math.log10(max(next((s for s in seconds if s > 0), 0.01), longest / 1e4)))
        bins, ratio = 48, math.log(longest * 1.0001 / lo)
        edges = [lo * math.exp(ratio * i / bins) for i in range(bins + 1)]
        places = [min(max(int(math.log(max(data.seconds[n], lo) / lo) / ratio * bins), 0), bins - 1)
                  for n in done]
        axis: Any = lambda x0, x1, y: _log_axis(x0, x1, y, lo, edges[-1])
        scale = "logarithmic scale"
    else:
        step = _ticks(longest, 40)[1]
        bins = max(1, math.ceil(longest / step + 1e-9))
        if longest / step == bins:
            bins += 1  # the longest job gets a column of its own, not the axis' end
        edges = [i * step for i in range(bins + 1)]
        places = [min(int(data.seconds[n] / step), bins - 1) for n in done]
        axis, scale = None, "linear scale"
    counts = [[0] * len(LABELS) for _ in range(bins)]
    for n, b in zip(done, places):
        counts[b][data.status[n]] += 1
    titles = []
    for i, stack in enumerate(counts):
        what = ", ".join(f"{c:,} {LABELS[k]}" for k, c in enumerate(stack) if c) or "no job"
        titles.append(f"{_num(edges[i])}–{_num(edges[i + 1])} s: {what}")
    chart = _stacked("durations", edges[-1], counts, titles, "hist", lambda v: f"{_num(v)} s", None,
                     axis=axis, y_label="jobs")
    slowest = sorted(done, key=lambda n: data.seconds[n], reverse=True)[:10]
    rows = "".join(f'<tr><td class="num">{data.idx[n]}</td><td>{_badge(LABELS[data.status[n]])}</td>'
                   f'<td class="num">{data.seconds[n]:.2f}</td><td class="model">{data.name(n)}</td>'
                   f'<td class="out">{data.link(n)}</td></tr>' for n in slowest)
    return (f'<p class="caption">Seconds per job, by status ({scale}; hover for numbers).</p>{chart}'
            f'<h3>Slowest jobs</h3><table class="plain"><thead><tr><th class="num">#</th><th>status</th>'
            f'<th class="num">seconds</th><th>{"case" if data.study else "model"}</th><th>outputs</th></tr></thead>'
            f'<tbody>{rows}</tbody></table>')


def _short(text: str, most: int = 24) -> str:
    return text if len(text) <= most else "…" + text[-(most - 1):]


def _badge(label: str) -> str:
    return f'<span class="badge {_css_class(label)}">{_e(label)}</span>'


def _problems(data: _Data) -> str:
    if not data.problems:
        if data.count and data.counts[PENDING] < data.count:
            return '<p class="none ok">No problem: every finished job was solved.</p>'
        return '<p class="none">No job has finished yet.</p>'
    order = {label: i for i, label in enumerate(LABELS)}
    groups = sorted(data.problems.items(), key=lambda g: (order[g[0][0]], -g[1][0], g[0][1]))
    total = sum(g[1][0] for g in groups)
    parts = [f'<p class="caption">{total:,} job{"s" if total != 1 else ""} did not end solved, in '
             f'{len(groups):,} group{"s" if len(groups) != 1 else ""} of one status and one error text.</p>']
    for (label, error), (count, examples, printed) in groups[:PROBLEM_GROUPS]:
        models = "".join(f'<li><span class="model">{data.name(n)}</span> {data.link(n)}</li>'
                         for n in examples)
        more = f'<li class="more">and {count - len(examples):,} more</li>' if count > len(examples) else ""
        opened = " open" if len(printed) <= 6 else ""   # a few lines are read at a glance
        shown = (f'<details{opened}><summary>printed by the first ({len(printed)} line'
                 f'{"s" if len(printed) != 1 else ""})</summary><pre>{_e(chr(10).join(printed))}</pre>'
                 f'</details>') if printed else ""
        parts.append(f'<div class="problem {_css_class(label)}"><div class="head">{_badge(label)}'
                     f'<span class="count">{count:,} job{"s" if count != 1 else ""}</span></div>'
                     f'<pre class="error">{_e(error) if error else "(no error text)"}</pre>'
                     f'<ul class="examples">{models}{more}</ul>{shown}</div>')
    rest = groups[PROBLEM_GROUPS:]
    if rest:
        jobs = sum(g[1][0] for g in rest)
        parts.append(f'<p class="note">{len(rest):,} more groups ({jobs:,} jobs) not shown here: '
                     'filter the table below.</p>')
    return "".join(parts)


def _summary(data: _Data, campaign: dict[str, Any] | None, workers: Sequence[dict[str, Any]],
             seconds: float | None, live: bool, now: float, links: bool = True, others: int = 0) -> str:
    finished = data.count - data.counts[PENDING]
    tiles = []
    for k, label in enumerate(LABELS):
        count = data.counts[label]
        if not count and label != "solved":
            continue   # a zero tile in a problem's colour would cry wolf
        shown = data.labels[k]
        note = (f'<span class="sub">{data.skipped:,} solved before, skipped</span>'
                if label == "solved" and data.skipped else "")
        inner = f'<span class="n">{count:,}</span><span class="l">{_e(shown)}</span>{note}'
        kind = f'tile {_css_class(shown)}' + (" zero" if not count else "")
        tiles.append(f'<a class="{kind}" href="#status={shown.replace(" ", "+")}">{inner}</a>' if links
                     else f'<span class="{kind}">{inner}</span>')
    bar = "".join(f'<span class="{_css_class(shown)}" style="flex-grow:{data.counts[label]}" '
                  f'title="{data.counts[label]:,} {shown}"></span>'
                  for label, shown in zip(LABELS, data.labels) if data.counts[label])
    facts: list[tuple[str, str]] = [("jobs", f"{data.count:,}")]
    started = ended = None
    if campaign:
        started, ended = campaign.get("started"), campaign.get("ended")
        if seconds is None and started:
            last = max((e for e in data.ended if e is not None), default=started)
            seconds = (ended or (now if live else max(last, started))) - started
    if seconds:
        facts.append(("wall time", _duration(seconds) + (" so far" if live else "")))
        timed = [t for t in data.started if t is not None]
        # the jobs of this run (a rerun skips those solved before), if times tell them
        ran = sum(t >= started - 1 for t in timed) if started and timed else finished - data.skipped
        if ran:
            facts.append(("throughput", f"{ran / seconds * 60:,.1f} jobs/min"))
    reused = [(s, e or s) for k, a, s, e in zip(data.status, data.attempts, data.started, data.ended)
              if k == 0 and not a and s is not None]
    if reused:
        first = min(s for s, _ in reused)
        last = max(e for _, e in reused)
        facts.append(("reused results", f"{len(reused):,} computed by earlier runs, {_clock(first)} to "
                                        f"{_clock(last)}"))
    if campaign:
        engine = campaign.get("engine") or ""
        planned = campaign.get("workers")
        if engine == "dask":
            where = f"Dask cluster {campaign.get('cluster') or ''}".rstrip()
            facts.append(("engine", where + (f", {planned} workers at the start" if planned else "")))
        else:
            facts.append(("engine", "local pool" + (f", {planned} worker processes" if planned else "")))
        took_part = [w for w in workers if not w["name"].startswith(CALLER)]
        facts.append(("worker processes", f"{len(took_part):,} took part" if took_part else "—"))
        inst = campaign.get("installation") or {}
        installed = " · ".join(str(v) for v in (inst.get("directory"), inst.get("module")) if v)
        if installed:
            facts.append(("installation", installed))
        function = campaign.get("function")
        if campaign.get("kind") == "map":
            facts.append(("function", str(function or "")))
        else:
            facts.append(("solver", str(campaign.get("solver") or "")))
            if function:
                facts.append(("collect", str(function)))
        facts.append(("started", _clock(started)))
        facts.append(("ended", _clock(ended) if ended else ("running" if live else "not recorded "
                                                             "(interrupted?)")))
        if campaign.get("command"):
            facts.append(("command", _command(campaign["command"])))
    else:
        used = [w for w in data.workers if w]
        facts.append(("worker processes", f"{len(used):,}"))
    dl = "".join(f'<div class="fact"><dt>{_e(k)}</dt><dd>{v if k == "command" else _e(v)}</dd></div>'
                 for k, v in facts)
    elsewhere = (f'<p class="note others">The results folder also holds {others:,} job{"s" if others != 1 else ""} '
                 'from earlier calls that this call did not name: they are kept in its journal '
                 '(campaign.db), not shown here.</p>') if others else ""
    return (f'<div class="tiles">{"".join(tiles)}</div><div class="bar">{bar}</div>{elsewhere}'
            f'<dl class="facts">{dl}</dl>')


def _workers_detail(workers: Sequence[dict[str, Any]]) -> str:
    if not workers:
        return ""
    # Workers that could not set up were left out of the campaign: said first (the
    # record says which worker and why), and the list opened.
    left_out = "".join(f'<p class="left-out"><b>{_e(w["name"])}</b>: {_e(w["excluded"])}</p>'
                       for w in workers if w.get("excluded"))
    items = "".join(f'<li><b>{_e(w["name"])}</b> from {_clock(w["started"])}'
                    + (' <span class="left-out">left out</span>' if w.get("excluded") else "")
                    + (f'<pre>{_e(chr(10).join(w["printed"][-PRINTED_LINES:]))}</pre>' if w["printed"] else "")
                    + "</li>" for w in workers[:200])
    more = f"<li>and {len(workers) - 200:,} more</li>" if len(workers) > 200 else ""
    return (f'{left_out}<details class="workers"{" open" if left_out else ""}><summary>worker processes '
            f'and what their set-up printed</summary><ul>{items}{more}</ul></details>')


# --- the page -----------------------------------------------------------------------


def _file(name: str) -> str:
    return resources.files(__package__).joinpath("page_files", name).read_text(encoding="utf-8")


def _css(name: str) -> str:
    """A stylesheet of the package, without its comments and line breaks."""
    return re.sub(r"/\*.*?\*/", "", _file(name), flags=re.S).replace("\n", "")


def _style(scope: str) -> str:
    colours = "".join(f"{scope} .{_css_class(k)}{{--c:{v}}}" for k, v in COLOURS.items())
    charts = _css("charts.css")
    if scope != ".brc":
        charts = charts.replace(".brc ", scope + " ")
    return colours + f"{scope} .busy{{--c:#4c6ef5}}" + charts


def render(rows: Iterable[Sequence[Any]], *, campaign: dict[str, Any] | None = None,
           workers: Sequence[dict[str, Any]] = (), folders: set[str] | None = None,
           live: bool = False, title: str = "Campaign", now: float | None = None,
           others: int = 0) -> str:
    """The whole page, from job rows (tuples in ROW's order): page.html filled in.
    `others`: the jobs the results folder holds that these rows leave out (earlier calls')."""
    now = time.time() if now is None else now
    data = _Data(rows, folders, live)
    times = _Times(data, campaign.get("started") if campaign else None)
    planned = campaign.get("workers") if campaign else None
    reload = RELOAD_SECONDS if data.count <= BARS_UP_TO else RELOAD_SECONDS_BIG
    head = state = ""
    if live:
        head = (f'<noscript><meta http-equiv="refresh" content="{reload}"></noscript>'
                f'<script id="live-reload" data-seconds="{reload}">{_file("reload.js")}</script>')
        state = (f'<p class="live">Running: this page reloads every {reload} s until the campaign '
                 f'has ended (rendered {_clock(now)}).</p>')
    else:
        state = f'<p class="rendered">Rendered {_clock(now)}.</p>'
    results = nav = ""
    if data.fields.of("value"):
        nav = '<a href="#results">results</a>'
        results = (f'<section id="results"><h2>Results</h2>'
                   f'{study_page.results(data.fields, data.status, data.labels)}</section>')
    fields, groups = data.fields.heads()
    if groups:
        # after the fields: seconds, tries, worker, (model,) error, outputs
        after = 5 if data.study else 6
        groups = f'<tr class="groups"><th colspan="2"></th>{groups}<th colspan="{after}"></th></tr>'
    page = string.Template(_file("page.html"))
    return page.substitute(
        reload=head, title=_e(title), count=f"{data.count:,}",
        style=_style(".brc") + _css("page.css"), state=state,
        banner=_interrupted(data, campaign, live),
        summary=_summary(data, campaign, workers, None, live, now, others=others),
        workers=_workers_detail(workers), results_nav=nav, results=results,
        timeline=_timeline(data, times, planned),
        durations=_durations(data), problems=_problems(data), data=data.table_json(),
        groups=groups, fields=fields,
        # many columns scroll sideways in their own box (the header then stays at its top)
        wide='<div class="wide">' if fields else "", wide_end="</div>" if fields else "",
        model="" if data.study else '<th data-key="model">model</th>',
        fields_note=data.fields.note(), script=_file("page.js"),
        filter_what=("case" if data.study else "model") + (", value" if data.fields.of("value") else "")
        + ", worker or error")


def _interrupted(data: _Data, campaign: dict[str, Any] | None, live: bool) -> str:
    """A campaign that ended before its jobs did says so, and how to go on."""
    left = data.counts[PENDING]
    if live or not left:
        return ""
    command = (campaign or {}).get("command")
    done = "jobs done here and runs" if data.study else "models solved here and solves"
    again = (f'run its command again: <code>{_command(command)}</code>; it skips the '
             f'{done} the rest.') if command else \
        f"run the campaign again with the same results folder: it skips the {done} the rest."
    return (f'<p class="interrupted"><b>Interrupted:</b> {left:,} of {data.count:,} jobs did not '
            f'run. To resume, {again}</p>')


def write_page(journal: Any, results: str | os.PathLike[str], *, live: bool) -> None:
    """Writes results/report.html from the journal (atomically: a reader never sees half
    a page). `live`: the campaign still runs, and the page reloads itself."""
    results = os.fspath(results)
    try:
        folders = set(os.listdir(results))
    except OSError:
        folders = set()
    text = render(journal_rows(journal), campaign=journal.campaign(), workers=journal.workers(),
                  folders=folders, live=live, title=f"Campaign {os.path.basename(os.path.abspath(results))}",
                  others=journal.others())
    write_atomically(os.path.join(results, FILE), text)


def render_folder(results: str | os.PathLike[str]) -> str:
    """Renders report.html of a results folder again, from its journal, or from its
    report.json if it was written before there was one. Returns the page's path."""
    results = os.fspath(results)
    if os.path.exists(path_in(results)):
        with Journal(results) as journal:
            write_page(journal, results, live=False)
    elif os.path.exists(os.path.join(results, "report.json")):
        with tempfile.TemporaryDirectory() as scratch, Journal(scratch) as journal:
            journal.import_report(os.path.join(results, "report.json"))
            write_page(journal, results, live=False)
    else:
        raise FileNotFoundError(f"no campaign in {results} (neither campaign.db nor report.json)")
    return os.path.join(results, FILE)


def journal_rows(journal: Any) -> list[Sequence[Any]]:
    """The jobs of a journal, only the columns the page reads. Straight from its
    database: decoding every job's JSON columns (Journal.jobs) would take 2 s of the
    page's budget at 100 000 jobs, for printed lines the page shows for a few only."""
    db = getattr(journal, "db", None)
    if db is None:
        return [tuple(job[c] for c in ROW) for job in journal.jobs(call=True)]
    columns = ", ".join(f'"{c}"' for c in ROW)   # "case" is a word of SQL's own
    rows: list[Sequence[Any]] = db.execute(f"SELECT {columns} FROM jobs WHERE {CALL} ORDER BY idx").fetchall()
    return rows


def job_rows(jobs: Iterable[Any]) -> list[Sequence[Any]]:
    """Rows from JobResult objects (a report in memory, which has no times)."""
    return [(j.index, j.model, j.status, j.seconds, j.attempts, None, None, j.worker, j.error, j.printed,
             getattr(j, "case", None), getattr(j, "value", None)) for j in jobs]


def notebook_html(rows: Iterable[Sequence[Any]], seconds: float | None = None,
                  run_started: float | None = None, page: str | None = None) -> str:
    """The summary and a small timeline, as an HTML fragment without script (notebooks
    may not run one), its styles kept to its own element; `page`: report.html's path,
    where the tiles' jobs are listed."""
    data = _Data(rows, None, live=False)
    times = _Times(data, run_started)
    link = (f'<p class="caption">Every job, its problems and outputs: '
            f'<a href="{_e(pathlib.Path(page).as_uri())}">{_e(page)}</a></p>') if page else ""
    return (f'<div class="brc-nb"><style>{_style(".brc-nb")}</style>'
            f'{_summary(data, None, (), seconds, False, time.time(), links=False)}{link}'
            f'{_timeline(data, times, None, small=True)}</div>')


from . import study_page  # noqa: E402  (it draws with this module's helpers)
