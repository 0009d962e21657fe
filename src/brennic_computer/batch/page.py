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
import tempfile
import time
from typing import Any, Iterable, Sequence
from urllib.parse import quote

from .layout import STATUSES, job_folder_name, model_stem, write_atomically
from .journal import Journal, path_in

FILE = "report.html"
PENDING = "pending"  # a job of the journal that has not ended yet (status '')
LABELS = (*STATUSES, PENDING)
# One colour per status, everywhere on the page (summary, timeline, histogram, table).
COLOURS = {"solved": "#2f9e44", "no solution": "#e8a317", "failed": "#d9342b",
           "timeout": "#7b4fc9", "worker died": "#3d3d3d", PENDING: "#adb5bd"}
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


def _css_class(label: str) -> str:
    return "s-" + label.replace(" ", "-")


def _label(status: str) -> str:
    return status if status else PENDING


# --- what the page is made of ------------------------------------------------------


# The columns of a job row that the page reads, in this order.
ROW = ("idx", "model", "status", "seconds", "attempts", "started", "ended", "worker", "error", "printed")


class _Data:
    """The page's columns, built column by column from the job rows (tuples in ROW's
    order): at 100 000 jobs a loop of appends per job would take most of the time."""

    def __init__(self, rows: Iterable[Sequence[Any]], folders: set[str] | None) -> None:
        rows = list(rows)
        self.count = len(rows)
        (idx, models, statuses, seconds, attempts, started, ended, workers, errors,
         printed) = (list(c) for c in zip(*rows)) if rows else ([] for _ in ROW)
        code = {label: i for i, label in enumerate(LABELS)}
        code[""] = code[PENDING]
        self.idx: list[int] = idx
        self.models: list[str] = models
        self.status: list[int] = [code[s] for s in statuses]
        self.seconds: list[float] = [round(s or 0.0, 3) for s in seconds]
        self.attempts: list[int] = [a or 0 for a in attempts]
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
        self.dirs: dict[str, int] = {}
        self.dir = [self.dirs.setdefault(m[:len(m) - len(b)], len(self.dirs)) for m, b in zip(models, bases)]
        self.suffixes: dict[str, int] = {}
        self.suffix = [self.suffixes.setdefault(b[len(s):], len(self.suffixes))
                       for b, s in zip(bases, self.stem)]
        found = folders or set()
        self.folder = [1 if job_folder_name(i, s) in found else 0 for i, s in zip(idx, self.stem)]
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
        name = job_folder_name(self.idx[n], self.stem[n])
        return _a(name + "/", name + "/")

    def table_json(self) -> str:
        data = {"labels": list(LABELS), "workers": list(self.workers), "dirs": _front_coded(self.dirs),
                "suffixes": list(self.suffixes), "errors": list(self.errors),
                "idx": self.idx, "status": self.status, "seconds": self.seconds,
                "attempts": self.attempts, "worker": self.worker, "dir": self.dir,
                "stem": self.stem, "suffix": self.suffix, "error": self.error, "folder": self.folder}
        # Inside <script>: no "</script>" or "<!--" may appear, and JSON allows \u003c.
        return json.dumps(data, separators=(",", ":")).replace("<", "\\u003c")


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
        spans = {n: (s, e) for n, (s, e) in enumerate(zip(data.started, data.ended))
                 if s is not None and e is not None}
        if spans:
            # Jobs solved by an earlier run of the folder belong to that run's timeline.
            timed = [n for n, (s, _) in spans.items() if run_started is None or s >= run_started - 1]
            t0 = min((spans[n][0] for n in timed), default=0.0)
            self.jobs = timed
            self.start = [spans[n][0] - t0 for n in timed]
            self.end = [max(spans[n][1] - t0, self.start[i]) for i, n in enumerate(timed)]
            left_out = data.count - data.counts[PENDING] - len(timed)
            if left_out:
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
    first: dict[int, float] = {}
    for k, n in enumerate(times.jobs):
        w = data.worker[n]
        first[w] = min(first.get(w, times.start[k]), times.start[k])
    lanes = sorted(first, key=lambda w: (first[w], w))   # workers in the order they began
    if not times.jobs:
        return f'<p class="none">{_e(times.note or "No job has finished yet.")}</p>'
    if len(times.jobs) <= BARS_UP_TO and len(lanes) <= LANES_UP_TO:
        return _lanes(data, times, lanes, small)
    return _aggregated(data, times, workers_planned)


def _lanes(data: _Data, times: _Times, lanes: list[int], small: bool) -> str:
    names = list(data.workers)
    left, right, top, bottom = 150, 12, 6, 26
    lane_h = max(4.0, min(24.0, (180 if small else 420) / len(lanes)))
    height = int(top + lane_h * len(lanes) + bottom)
    width = _W - left - right
    scale = width / times.span
    row = {w: i for i, w in enumerate(lanes)}
    parts = [f'<svg id="timeline" class="chart lanes" viewBox="0 0 {_W} {height}" role="img" '
             f'aria-label="timeline" preserveAspectRatio="xMinYMin meet">']
    for w, i in row.items():
        y = top + i * lane_h
        if i % 2:
            parts.append(f'<rect class="band" x="{left}" y="{y:.1f}" width="{width}" height="{lane_h:.1f}"/>')
        if lane_h >= 9:
            parts.append(f'<text class="lane" x="{left - 6}" y="{y + lane_h / 2 + 4:.1f}">'
                         f'{_e(_short(names[w] or "(worker unknown)"))}</text>')
    pad = min(2.0, lane_h * 0.15)
    for k, n in enumerate(times.jobs):
        x = left + times.start[k] * scale
        wide = max((times.end[k] - times.start[k]) * scale, 1.5)
        y = top + row[data.worker[n]] * lane_h + pad
        label = LABELS[data.status[n]]
        parts.append(f'<rect class="job {_css_class(label)}" x="{x:.1f}" y="{y:.1f}" width="{wide:.1f}" '
                     f'height="{lane_h - 2 * pad:.1f}"><title>{_e(data.models[n])}\n{label} · '
                     f'{data.seconds[n]:.2f} s · {_e(names[data.worker[n]] or "worker unknown")}</title></rect>')
    parts.append(_axis(left, _W - right, top + lane_h * len(lanes), times.span, _clock_for(times.span),
                       _TIME_STEPS))
    parts.append("</svg>")
    note = f'<p class="note">{_e(times.note)}</p>' if times.note else ""
    return (f'<p class="caption">One lane per worker process, one bar per job (hover for the model, '
            f'status and seconds); time since the first job started.</p>{"".join(parts)}{note}')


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
    note = f'<p class="note">{_e(times.note)}</p>' if times.note else ""
    return (f'<p class="caption">{len(times.jobs):,} jobs on {len({data.worker[n] for n in times.jobs}):,} '
            f'worker processes: too many for one bar each. Jobs finished per {_duration(step)} by status, '
            f'and busy workers{planned} on average per interval; hover for numbers.</p>'
            f'{jobs_chart}{busy_chart}{note}')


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
                   f'<td class="num">{data.seconds[n]:.2f}</td><td class="model">{_path(data.models[n])}</td>'
                   f'<td class="out">{data.link(n)}</td></tr>' for n in slowest)
    return (f'<p class="caption">Seconds per job, by status ({scale}; hover for numbers).</p>{chart}'
            f'<h3>Slowest jobs</h3><table class="plain"><thead><tr><th class="num">#</th><th>status</th>'
            f'<th class="num">seconds</th><th>model</th><th>outputs</th></tr></thead><tbody>{rows}</tbody></table>')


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
        models = "".join(f'<li><span class="model">{_path(data.models[n])}</span> {data.link(n)}</li>'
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
             seconds: float | None, live: bool, now: float) -> str:
    finished = data.count - data.counts[PENDING]
    tiles = [f'<a class="tile {_css_class(label)}" href="#status={label.replace(" ", "+")}">'
             f'<span class="n">{data.counts[label]:,}</span><span class="l">{_e(label)}</span></a>'
             for label in LABELS if data.counts[label] or label in ("solved", "failed")]
    bar = "".join(f'<span class="{_css_class(label)}" style="flex-grow:{data.counts[label]}" '
                  f'title="{data.counts[label]:,} {label}"></span>' for label in LABELS if data.counts[label])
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
        ran = sum(t >= started - 1 for t in timed) if started and timed else finished
        if ran:
            facts.append(("throughput", f"{ran / seconds * 60:,.1f} jobs/min"))
    if campaign:
        engine = campaign.get("engine") or ""
        planned = campaign.get("workers")
        if engine == "dask":
            where = f"Dask cluster {campaign.get('cluster') or ''}".rstrip()
            facts.append(("engine", where + (f", {planned} workers at the start" if planned else "")))
        else:
            facts.append(("engine", "local pool" + (f", {planned} worker processes" if planned else "")))
        facts.append(("worker processes", f"{len(workers):,} took part" if workers else "—"))
        inst = campaign.get("installation") or {}
        installed = " · ".join(str(v) for v in (inst.get("directory"), inst.get("module")) if v)
        if installed:
            facts.append(("installation", installed))
        facts.append(("solver", str(campaign.get("solver") or "")))
        facts.append(("started", _clock(started)))
        facts.append(("ended", _clock(ended) if ended else ("running" if live else "not recorded "
                                                             "(interrupted?)")))
        if campaign.get("command"):
            facts.append(("command", " ".join(campaign["command"])))
    else:
        used = [w for w in data.workers if w]
        facts.append(("worker processes", f"{len(used):,}"))
    dl = "".join(f'<div class="fact"><dt>{_e(k)}</dt><dd>{_e(v)}</dd></div>' for k, v in facts)
    return f'<div class="tiles">{"".join(tiles)}</div><div class="bar">{bar}</div><dl class="facts">{dl}</dl>'


def _workers_detail(workers: Sequence[dict[str, Any]]) -> str:
    if not workers:
        return ""
    items = "".join(f'<li><b>{_e(w["name"])}</b> from {_clock(w["started"])}'
                    + (f'<pre>{_e(chr(10).join(w["printed"][-PRINTED_LINES:]))}</pre>' if w["printed"] else "")
                    + "</li>" for w in workers[:200])
    more = f"<li>and {len(workers) - 200:,} more</li>" if len(workers) > 200 else ""
    return (f'<details class="workers"><summary>worker processes and what their set-up printed</summary>'
            f'<ul>{items}{more}</ul></details>')


# --- the page -----------------------------------------------------------------------


def _style(scope: str) -> str:
    colours = "".join(f"{scope} .{_css_class(k)}{{--c:{v}}}" for k, v in COLOURS.items())
    return (colours + f"{scope} .busy{{--c:#4c6ef5}}" + _CSS.replace("$", scope)).replace("\n", "")


def render(rows: Iterable[Sequence[Any]], *, campaign: dict[str, Any] | None = None,
           workers: Sequence[dict[str, Any]] = (), folders: set[str] | None = None,
           live: bool = False, title: str = "Campaign", now: float | None = None) -> str:
    """The whole page, from job rows (tuples in ROW's order)."""
    now = time.time() if now is None else now
    data = _Data(rows, folders)
    times = _Times(data, campaign.get("started") if campaign else None)
    planned = campaign.get("workers") if campaign else None
    head = '<meta charset="utf-8"><meta name="viewport" content="width=device-width,initial-scale=1">'
    reload = RELOAD_SECONDS if data.count <= BARS_UP_TO else RELOAD_SECONDS_BIG
    if live:
        # A script reload keeps the fragment (the table's state) and the scroll position;
        # a meta refresh to an address with a fragment is no reload at all in Chromium.
        # It waits while the reader types a filter.
        head += (f'<noscript><meta http-equiv="refresh" content="{reload}"></noscript>'
                 f'<script id="live-reload">setTimeout(function r(){{var a=document.activeElement;'
                 f'if(a&&a.id==="text-filter")setTimeout(r,1000);else location.reload();}},'
                 f'{reload * 1000});</script>')
    state = (f'<p class="live">Running: this page reloads every {reload} s until the campaign '
             f'has ended (rendered {_clock(now)}).</p>') if live else \
        f'<p class="rendered">Rendered {_clock(now)}.</p>'
    nav = "".join(f'<a href="#{s}">{s.replace("-", " ")}</a>'
                  for s in ("summary", "timeline", "durations", "problems", "all-jobs"))
    return (f'<!DOCTYPE html><html lang="en"><head>{head}<title>{_e(title)}: {data.count:,} jobs</title>'
            f'<style>{_style(".brc")}{_PAGE_CSS}</style></head><body class="brc">'
            f'<header><h1>{_e(title)}</h1>{state}<nav>{nav}</nav></header><main>'
            f'<section id="summary"><h2>Summary</h2>{_summary(data, campaign, workers, None, live, now)}'
            f'{_workers_detail(workers)}</section>'
            f'<section id="timeline-section"><h2 id="timeline-h">Timeline</h2>'
            f'{_timeline(data, times, planned)}</section>'
            f'<section id="durations-section"><h2>Durations</h2>{_durations(data)}</section>'
            f'<section id="problems"><h2>Problems</h2>{_problems(data)}</section>'
            f'<section id="all-jobs"><h2>All jobs</h2>{_TABLE_HTML}'
            f'<script type="application/json" id="jobs-data">{data.table_json()}</script>'
            f'<script>{_SCRIPT.replace("$PAGE", str(PAGE_ROWS))}</script></section></main></body></html>')


def write_page(journal: Any, results: str | os.PathLike[str], *, live: bool) -> None:
    """Writes results/report.html from the journal (atomically: a reader never sees half
    a page). `live`: the campaign still runs, and the page reloads itself."""
    results = os.fspath(results)
    try:
        folders = set(os.listdir(results))
    except OSError:
        folders = set()
    text = render(journal_rows(journal), campaign=journal.campaign(), workers=journal.workers(),
                  folders=folders, live=live, title=f"Campaign {os.path.basename(os.path.abspath(results))}")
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
        return [tuple(job[c] for c in ROW) for job in journal.jobs()]
    rows: list[Sequence[Any]] = db.execute(f"SELECT {', '.join(ROW)} FROM jobs ORDER BY idx").fetchall()
    return rows


def job_rows(jobs: Iterable[Any]) -> list[Sequence[Any]]:
    """Rows from JobResult objects (a report in memory, which has no times)."""
    return [(j.index, j.model, j.status, j.seconds, j.attempts, None, None, j.worker, j.error, j.printed)
            for j in jobs]


def notebook_html(rows: Iterable[Sequence[Any]], seconds: float | None = None) -> str:
    """The summary and a small timeline, as an HTML fragment without script (notebooks
    may not run one), its styles kept to its own element."""
    data = _Data(rows, None)
    times = _Times(data, None)
    return (f'<div class="brc-nb"><style>{_style(".brc-nb")}</style>'
            f'{_summary(data, None, (), seconds, False, time.time())}'
            f'{_timeline(data, times, None, small=True)}</div>')


# --- styles and the table's script --------------------------------------------------

_CSS = """
$ .chart{width:100%;height:auto;display:block;font:11px system-ui,sans-serif}
$ .chart rect.job,$ .chart rect.agg,$ .chart rect.hist,$ .chart rect.busy{fill:var(--c)}
$ .chart rect.job:hover,$ .chart rect.agg:hover,$ .chart rect.hist:hover{stroke:#000;stroke-width:1}
$ .chart .band{fill:#f4f5f7}
$ .chart .ax,$ .chart .tk{stroke:#888}
$ .chart .grid{stroke:#e6e6e6}
$ .chart .ceiling{stroke:#222;stroke-width:1.5;stroke-dasharray:6 4}
$ .chart .tl{text-anchor:middle;fill:#555}
$ .chart .yl,$ .chart .lane{text-anchor:end;fill:#555}
$ .chart .yt{text-anchor:middle;fill:#555}
$ .tiles{display:flex;flex-wrap:wrap;gap:10px;margin:6px 0 10px}
$ .tile{display:flex;flex-direction:column;min-width:110px;padding:8px 14px;border-radius:6px;
text-decoration:none;color:#fff;background:var(--c)}
$ .tile .n{font-size:26px;font-weight:600;line-height:1.1}
$ .tile .l{font-size:13px;opacity:.95}
$ .bar{display:flex;height:10px;border-radius:5px;overflow:hidden;margin:0 0 12px;background:#eee}
$ .bar span{background:var(--c);min-width:2px}
$ .facts{column-width:420px;column-gap:32px;margin:0;font-size:13px}
$ .fact{display:grid;grid-template-columns:130px 1fr;gap:0 12px;break-inside:avoid;padding:1px 0}
$ .facts dt{color:#666}
$ .facts dd{margin:0;word-break:break-all}
$ .badge{display:inline-block;padding:1px 7px;border-radius:9px;color:#fff;background:var(--c);
font-size:12px;white-space:nowrap}
$ .caption,$ .note{color:#555;font-size:13px;margin:4px 0}
"""

_PAGE_CSS = """
body.brc{margin:0;font:14px/1.4 system-ui,-apple-system,"Segoe UI",sans-serif;color:#212529;background:#fafafa}
.brc header{position:sticky;top:0;z-index:2;background:#fff;border-bottom:1px solid #ddd;padding:8px 24px;
display:flex;flex-wrap:wrap;align-items:baseline;gap:6px 18px}
.brc h1{font-size:20px;margin:0}
.brc header p{margin:0;font-size:13px;color:#555}
.brc header .live{color:#a05a00;font-weight:600}
.brc nav{margin-left:auto;display:flex;gap:14px}
.brc nav a{color:#1c5db5;text-decoration:none}
.brc main{padding:0 24px 40px;max-width:1400px}
.brc section{background:#fff;border:1px solid #e3e3e3;border-radius:8px;padding:10px 16px 14px;margin:14px 0;
scroll-margin-top:56px}
.brc h2{font-size:17px;margin:2px 0 8px}
.brc h3{font-size:14px;margin:12px 0 4px}
.brc .none{color:#666}
.brc .ok{color:#2f7d3a}
.brc table.plain,.brc table#jobs{border-collapse:collapse;width:100%;font-size:13px}
.brc table.plain{width:auto;min-width:50%}
.brc th,.brc td{text-align:left;padding:3px 8px;border-bottom:1px solid #eee;vertical-align:top}
.brc td.num,.brc th.num{text-align:right;font-variant-numeric:tabular-nums}
.brc .model{overflow-wrap:anywhere}
.brc td.out{white-space:nowrap}
.brc .problem{border-left:5px solid var(--c);padding:4px 10px;margin:8px 0;background:#fcfcfc}
.brc .problem .head{display:flex;gap:10px;align-items:center}
.brc .problem .count{font-weight:600}
.brc pre{margin:4px 0;white-space:pre-wrap;word-break:break-word;font-size:12px}
.brc pre.error{background:#fff4f3;padding:4px 8px;border-radius:4px;max-height:14em;overflow:auto}
.brc details pre{max-height:20em;overflow:auto;background:#f6f7f9;padding:4px 8px;border-radius:4px}
.brc .examples{margin:2px 0;padding-left:18px;font-size:13px}
.brc .examples .more{color:#666;list-style:none}
.brc details summary{cursor:pointer;color:#555;font-size:13px}
.brc .controls{display:flex;flex-wrap:wrap;gap:8px;align-items:center;margin:4px 0 8px}
.brc .controls input{width:320px;padding:4px 6px}
.brc .controls select,.brc .controls button{padding:3px 6px}
.brc #jobs th{cursor:pointer;user-select:none;white-space:nowrap;background:#f6f7f9;position:sticky;top:0}
.brc #jobs th[aria-sort=ascending]::after{content:" \\25B2";font-size:10px}
.brc #jobs th[aria-sort=descending]::after{content:" \\25BC";font-size:10px}
.brc #jobs td.err{color:#8a1c14;max-width:420px}
.brc #shown{color:#555}
"""

_TABLE_HTML = """<div class="controls">
<label>status <select id="status-filter"><option value="">all</option></select></label>
<input id="text-filter" type="search" placeholder="filter: model, worker or error text">
<span id="shown"></span>
<span class="pager"><button id="prev" type="button">&lsaquo; previous</button>
<span id="page"></span> <button id="next" type="button">next &rsaquo;</button></span></div>
<table id="jobs"><thead><tr><th data-key="idx" class="num">#</th><th data-key="status">status</th>
<th data-key="seconds" class="num">seconds</th><th data-key="attempts" class="num">tries</th>
<th data-key="worker">worker</th><th data-key="model">model</th><th data-key="error">error</th>
<th>outputs</th></tr></thead><tbody></tbody></table>
<noscript><p class="note">The table needs scripts; report.csv beside this page holds every job.</p></noscript>
"""

# Sorting, filtering and paging over the embedded columns; rows are drawn a page at a
# time, so the table answers as fast at 100 000 jobs as at 10. The state lives in the
# address's fragment, so that the reloads of a live page keep it.
_SCRIPT = r"""
(function(){
"use strict";
var D=JSON.parse(document.getElementById("jobs-data").textContent);
D.dirs=D.dirs.reduce(function(out,d){out.push((out.length?out[out.length-1].slice(0,d[0]):"")+d[1]);return out;},[]);
var N=D.idx.length, PAGE=$PAGE;
var body=document.querySelector("#jobs tbody"), sel=document.getElementById("status-filter"),
    text=document.getElementById("text-filter"), shown=document.getElementById("shown"),
    pageLabel=document.getElementById("page");
var counts=D.labels.map(function(){return 0;});
for(var i=0;i<N;i++)counts[D.status[i]]++;
D.labels.forEach(function(l,k){if(!counts[k])return;var o=document.createElement("option");
  o.value=l;o.textContent=l+" ("+counts[k].toLocaleString("en")+")";sel.appendChild(o);});
function model(i){return D.dirs[D.dir[i]]+D.stem[i]+D.suffixes[D.suffix[i]];}
function folder(i){return String(D.idx[i]).padStart(4,"0")+"-"+D.stem[i];}
var hay=null;
function haystack(){if(!hay){hay=new Array(N);for(var i=0;i<N;i++)
  hay[i]=(model(i)+"\n"+D.workers[D.worker[i]]+"\n"+D.errors[D.error[i]]).toLowerCase();}return hay;}
var keys={idx:function(i){return D.idx[i];},status:function(i){return D.status[i];},
  seconds:function(i){return D.seconds[i];},attempts:function(i){return D.attempts[i];},
  worker:function(i){return D.workers[D.worker[i]];},model:model,
  error:function(i){return D.errors[D.error[i]];}};
var sorted={};
function order(key){if(!sorted[key]){var k=keys[key],v=new Array(N),o=new Array(N);
  for(var i=0;i<N;i++){v[i]=k(i);o[i]=i;}
  o.sort(function(a,b){return v[a]<v[b]?-1:v[a]>v[b]?1:a-b;});sorted[key]=o;}return sorted[key];}
var state={status:"",q:"",sort:"idx",desc:false,page:0}, rows=[];
function path(s){return esc(s).replace(/[\/\\]/g,"$&<wbr>");}
function esc(s){return s.replace(/[&<>"]/g,function(c){return{"&":"&amp;","<":"&lt;",">":"&gt;",'"':"&quot;"}[c];});}
function apply(){
  var st=state.status?D.labels.indexOf(state.status):-1, q=state.q.trim().toLowerCase(),
      h=q?haystack():null, o=order(state.sort);
  rows=[];
  for(var j=0;j<N;j++){var i=o[state.desc?N-1-j:j];
    if(st>=0&&D.status[i]!==st)continue; if(q&&h[i].indexOf(q)<0)continue; rows.push(i);}
  draw();
}
function draw(){
  var pages=Math.max(1,Math.ceil(rows.length/PAGE));
  state.page=Math.min(Math.max(state.page,0),pages-1);
  var a=state.page*PAGE, b=Math.min(a+PAGE,rows.length), out=[];
  for(var r=a;r<b;r++){var i=rows[r],l=D.labels[D.status[i]],e=D.errors[D.error[i]],f=folder(i);
    out.push('<tr class="s-'+l.replace(/ /g,"-")+'"><td class="num">'+D.idx[i]+'</td><td><span class="badge s-'+
      l.replace(/ /g,"-")+'">'+l+'</span></td><td class="num">'+D.seconds[i].toFixed(2)+'</td><td class="num">'+
      D.attempts[i]+'</td><td>'+esc(D.workers[D.worker[i]])+'</td><td class="model">'+path(model(i))+
      '</td><td class="err" title="'+esc(e)+'">'+esc(e.split("\n")[0].slice(0,200))+'</td><td class="out">'+
      (D.folder[i]?'<a href="'+esc(encodeURIComponent(f))+'/">'+esc(f)+'/</a>':'')+'</td></tr>');}
  body.innerHTML=out.join("");
  shown.textContent=(rows.length===N?"":rows.length.toLocaleString("en")+" of ")+N.toLocaleString("en")+
    " jobs"+(rows.length?", rows "+(a+1).toLocaleString("en")+"–"+b.toLocaleString("en"):"");
  pageLabel.textContent="page "+(state.page+1)+" of "+pages;
  document.getElementById("prev").disabled=state.page<=0;
  document.getElementById("next").disabled=state.page>=pages-1;
  document.querySelectorAll("#jobs th[data-key]").forEach(function(th){
    if(th.dataset.key===state.sort)th.setAttribute("aria-sort",state.desc?"descending":"ascending");
    else th.removeAttribute("aria-sort");});
  var f=new URLSearchParams();
  if(state.status)f.set("status",state.status); if(state.q)f.set("q",state.q);
  if(state.sort!=="idx"||state.desc){f.set("sort",state.sort);if(state.desc)f.set("desc","1");}
  if(state.page)f.set("page",state.page+1);
  var h=f.toString(); if(h!==location.hash.slice(1))history.replaceState(null,"",h?"#"+h:location.pathname);
}
function fromHash(){var f=new URLSearchParams(location.hash.slice(1));
  if(!f.has("status")&&!f.has("q")&&!f.has("sort")&&!f.has("page"))return false;
  state.status=f.get("status")||""; state.q=f.get("q")||"";
  state.sort=keys[f.get("sort")]?f.get("sort"):"idx"; state.desc=f.get("desc")==="1";
  state.page=(parseInt(f.get("page"),10)||1)-1;
  if(state.status&&D.labels.indexOf(state.status)<0)state.status="";
  sel.value=state.status; text.value=state.q; return true;}
sel.addEventListener("change",function(){state.status=sel.value;state.page=0;apply();});
var timer=null;
text.addEventListener("input",function(){clearTimeout(timer);timer=setTimeout(function(){
  state.q=text.value;state.page=0;apply();},N>20000?150:0);});
document.getElementById("prev").addEventListener("click",function(){state.page--;draw();});
document.getElementById("next").addEventListener("click",function(){state.page++;draw();});
document.querySelectorAll("#jobs th[data-key]").forEach(function(th){th.addEventListener("click",function(){
  var k=th.dataset.key; if(state.sort===k)state.desc=!state.desc; else {state.sort=k;state.desc=false;}
  state.page=0;apply();});});
window.addEventListener("hashchange",function(){if(fromHash()){apply();
  document.getElementById("all-jobs").scrollIntoView();}});
fromHash(); apply();
})();
"""
