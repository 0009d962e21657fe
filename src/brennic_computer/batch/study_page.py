"""The page of a study: each job's case and value as columns of the table of all jobs,
and the "Results" section, SVG charts of the values against the cases.

A case or value that is a JSON object is read as fields, named as report.csv names its
columns (table.py: {"support": {"x": 1}} has the field "support.x"); any other JSON
value is one field, "case" or "value". A field whose values are all numbers is numeric:
it is charted, and its column sorts by number. The page embeds numbers to 6 significant
digits (report.csv and report.json keep them whole): at 100 000 jobs with 5 values each,
the digits beyond would be a third of the page.
"""
from __future__ import annotations

import collections
import functools
import json
import math
from typing import Any, Sequence

from . import table
from .jobs import CSV_FIELDS
from .page import LABELS, PENDING, _css_class, _e

FIELDS_UP_TO = 24      # columns per group (case, value); the others are in report.csv
DIGITS = 6
TEXT_UP_TO = 200       # characters of a text field embedded; report.csv has it whole
POINTS_UP_TO = 3000    # jobs drawn as single points per chart; binned beyond
PANELS_UP_TO = 36
BINS_X, BINS_Y = 32, 20
HISTOGRAM_BINS = 30
GROUPS = ("case", "value")

_PW, _PH = 360, 250    # a panel's SVG units; panels scale to the grid's columns
_L, _R, _T, _B = 54, 12, 10, 46
_RUG = 8               # the strip under the axis where jobs without a value are marked


class Field:
    """One column: the field's group and name, and its value for each job (None: the
    job has none)."""

    def __init__(self, group: str, name: str, values: list[Any]) -> None:
        self.group, self.name, self.values = group, name, values
        present = [v for v in values if v is not None]
        # bool is not a number here (type(), not isinstance)
        self.numeric = bool(present) and all(type(v) in (int, float) for v in present)
        self.whole = self.numeric and all(type(v) is int for v in present)
        if self.numeric:
            # To DIGITS significant digits, as the page embeds them; what is no number
            # of JSON (a value of a hand-made row) as none.
            digits = f".{DIGITS}g"
            self.values = [v if v is None or type(v) is int else float(format(v, digits))
                           for v in values]
            if not self.whole and not all(math.isfinite(v) for v in present):
                self.values = [None if v is None or not math.isfinite(v) else v for v in self.values]
                self.numeric = any(v is not None for v in self.values)
        else:
            self.values = [None if v is None else _text(v) for v in values]

    def embedded(self) -> dict[str, Any]:
        column: dict[str, Any] = {"g": self.group, "n": self.name, "num": int(self.numeric)}
        if self.numeric:
            column["v"] = self.values
            return column
        # Texts repeat (a support type, a material): each is embedded once.
        texts: dict[str, int] = {}
        column["c"] = [0 if v is None else texts.setdefault(v, len(texts) + 1) for v in self.values]
        column["d"] = [None, *texts]
        return column


def _text(v: Any) -> str:
    text = v if isinstance(v, str) else json.dumps(v, ensure_ascii=False, allow_nan=True)
    return text if len(text) <= TEXT_UP_TO else text[:TEXT_UP_TO - 1] + "…"


class Fields:
    """The case and value fields of a page's jobs, named as report.csv names them (a
    field named like a column of the table is told by its source: "case.status"), in
    the order they first appear."""

    def __init__(self, cases: Sequence[Any], values: Sequence[Any]) -> None:
        count = len(cases)
        columns = table.Columns(CSV_FIELDS)
        # Each job's case and value spread once; Columns only meets the jobs that bring
        # a name no job before them had, which gives it the same names in the same order.
        met: dict[str, dict[str, list[Any] | None]] = {group: {} for group in GROUPS}
        for n, (case, value) in enumerate(zip(cases, values)):
            new = False
            for group, item in zip(GROUPS, (case, value)):
                if item is None:
                    continue
                found = met[group]
                for name, cell in table.flatten(item, group):
                    if name in found:
                        column = found[name]
                    else:
                        new = True
                        column = found[name] = [None] * count if len(found) < FIELDS_UP_TO else None
                    if column is not None:
                        column[n] = cell
            if new:
                columns.see(case, value)
        self.fields: list[Field] = []
        self.left_out: dict[str, int] = {}
        for group, names in zip(GROUPS, (columns.case_names(), columns.value_names())):
            raw = met[group]
            self.fields.extend(Field(group, name, column) for name, column in zip(names, raw.values())
                               if column is not None)
            self.left_out[group] = max(0, len(raw) - FIELDS_UP_TO)

    def of(self, group: str) -> list[Field]:
        return [f for f in self.fields if f.group == group]

    def embedded(self) -> list[dict[str, Any]]:
        return [f.embedded() for f in self.fields]

    def heads(self) -> tuple[str, str]:
        """The table's header cells of the fields, and of the row of their groups above."""
        cells, groups = [], []
        for group in GROUPS:
            fields = [(n, f) for n, f in enumerate(self.fields) if f.group == group]
            if fields:
                groups.append(f'<th colspan="{len(fields)}" class="grp {group}">{group}</th>')
            for n, f in fields:
                kind = "num " if f.numeric else ""
                cells.append(f'<th data-key="f{n}" class="{kind}{group}" title="{group} field {_e(f.name)}">'
                             f'{_e(f.name)}</th>')
        return "".join(cells), "".join(groups)

    def note(self) -> str:
        said = [f"{n:,} more {group} field{'s' if n != 1 else ''}" for group, n in self.left_out.items() if n]
        if not said:
            return ""
        return (f'<p class="note">{" and ".join(said)} not shown as columns (the first {FIELDS_UP_TO} of '
                'each are): report.csv holds them all.</p>')


# --- the Results section --------------------------------------------------------------


def _nice_step(span: float, most: int) -> float:
    raw = span / most
    mag = 10.0 ** math.floor(math.log10(raw))
    return next(m * mag for m in (1, 2, 2.5, 5, 10) if m * mag >= raw * (1 - 1e-9))


class _Scale:
    """A field's numbers onto a panel's axis, over round limits."""

    def __init__(self, values: Sequence[float], a: float, b: float, most: int, whole: bool = False) -> None:
        lo, hi = min(values), max(values)
        if hi == lo:
            pad = abs(lo) * 0.05 or 1.0
            lo, hi = lo - pad, hi + pad
        self.step = _nice_step(hi - lo, most)
        if whole:   # counts of jobs: no half steps
            self.step = max(self.step, 1.0)
        self.lo = math.floor(lo / self.step + 1e-9) * self.step
        self.hi = math.ceil(hi / self.step - 1e-9) * self.step
        self.a, self.b = a, b

    def __call__(self, v: float) -> float:
        return self.a + (self.b - self.a) * (v - self.lo) / (self.hi - self.lo)

    def ticks(self) -> list[float]:
        count = round((self.hi - self.lo) / self.step)
        return [self.lo + i * self.step for i in range(count + 1)]

    def label(self, v: float) -> str:
        if abs(v) < self.step * 1e-6:
            return "0"
        if max(abs(self.lo), abs(self.hi)) >= 1e6 or self.step < 1e-4:
            return f"{v:.3g}"
        places = max(0, -math.floor(math.log10(self.step) + 1e-9))
        return f"{v:,.{places}f}"


class _Bins:
    """The intervals a field's numbers are counted in: one per whole number where the
    numbers are few whole ones (1 to 24 in 32 equal intervals would leave every third
    one empty), else `most` equal ones over the scale, or intervals of `step`."""

    def __init__(self, lo: float, hi: float, whole: bool, scale: _Scale, most: int,
                 step: float | None = None) -> None:
        self.scale, self.whole = scale, whole
        if whole:
            self.origin, self.width, self.count = lo - 0.5, 1.0, int(hi - lo) + 1
        else:
            self.origin = scale.lo
            self.width = step or (scale.hi - scale.lo) / most
            self.count = max(1, round((scale.hi - scale.lo) / self.width))

    def pixels(self, i: int) -> tuple[float, float]:
        """Where interval i begins and ends on the panel (kept within the axis)."""
        a = max(self.origin + i * self.width, self.scale.lo)
        b = min(self.origin + (i + 1) * self.width, self.scale.hi)
        return self.scale(a), self.scale(b)

    def label(self, i: int) -> str:
        a = self.origin + i * self.width
        if self.whole:
            return f"{a + 0.5:,.0f}"
        return f"{self.scale.label(a)}–{self.scale.label(a + self.width)}"


class _Axis:
    """A numeric field along a panel's side: its scale, its intervals, and where each
    job's number lies on both (None: the job has none). Made once per field, for all
    the panels it is on."""

    def __init__(self, field: Field, a: float, b: float, ticks: int, bins: int, round_bins: bool = False) -> None:
        self.name = field.name
        numbers = [v for v in field.values if v is not None]
        lo, hi = min(numbers), max(numbers)
        whole = field.whole and hi - lo < bins
        # few whole numbers get half a unit beyond them, where their intervals end
        self.scale = s = _Scale([lo - 0.5, hi + 0.5] if whole else [lo, hi], a, b, ticks)
        self.bins = _Bins(lo, hi, whole, s, bins, s.step if round_bins else None)
        self.values = field.values

    @functools.cached_property
    def cell(self) -> list[int | None]:
        """The interval of each job's number (numbers are never below the first one's
        start, so int() is floor())."""
        origin, per, last = self.bins.origin, 1 / self.bins.width, self.bins.count - 1
        return [None if v is None else c if (c := int((v - origin) * per + 1e-9)) < last else last
                for v in self.values]

    @functools.cached_property
    def at(self) -> list[int | None]:
        """Where each job's number lies on the panel, in tenths of a unit (as ints: a set
        of them takes the dots that would be drawn over each other once)."""
        s = self.scale
        k = (s.b - s.a) / (s.hi - s.lo) * 10
        c = s.a * 10 - k * s.lo + 0.5
        return [None if v is None else int(c + k * v) for v in self.values]


def _frame(x: _Scale | None, y: _Scale, x_name: str, y_name: str, what: str) -> list[str]:
    """A panel's grid lines, axes and tick labels, and its axis names."""
    bottom = _PH - _B
    parts = [f'<svg class="chart panel" viewBox="0 0 {_PW} {_PH}" role="img" '
             f'aria-label="{_e(what)}" preserveAspectRatio="xMinYMin meet">']
    for v in y.ticks():
        py = y(v)
        parts.append(f'<line class="grid" x1="{_L}" y1="{py:.1f}" x2="{_PW - _R}" y2="{py:.1f}"/>'
                     f'<text class="yl" x="{_L - 5}" y="{py + 4:.1f}">{_e(y.label(v))}</text>')
    parts.append(f'<line class="ax" x1="{_L}" y1="{bottom}" x2="{_PW - _R}" y2="{bottom}"/>')
    if x is not None:
        ticks = x.ticks()
        every = max(1, math.ceil(len(ticks) / 6))   # labels that do not run into each other
        for i, v in enumerate(ticks):
            px = x(v)
            parts.append(f'<line class="tk" x1="{px:.1f}" y1="{bottom}" x2="{px:.1f}" y2="{bottom + 3}"/>')
            if i % every == 0:
                parts.append(f'<text class="tl" x="{px:.1f}" y="{bottom + _RUG + 14}">{_e(x.label(v))}</text>')
    parts.append(f'<text class="xt" x="{(_L + _PW - _R) / 2:.1f}" y="{_PH - 4}">{_e(x_name)}</text>'
                 f'<text class="yt" transform="translate(11 {(_T + bottom) / 2:.1f}) rotate(-90)">'
                 f'{_e(y_name)}</text>')
    return parts


def _counted(counts: Sequence[int], labels: Sequence[str]) -> str:
    return ", ".join(f"{c:,} {labels[k]}" for k, c in enumerate(counts) if c)


def _scatter(x: _Axis, y: _Axis, status: Sequence[int], labels: Sequence[str], binned: bool) -> str:
    parts = _frame(x.scale, y.scale, x.name, y.name, f"{y.name} against {x.name}")
    pending = LABELS.index(PENDING)
    kinds = range(len(LABELS))
    dots: list[set[tuple[int, int]]] = [set() for _ in kinds]
    rug: list[set[int]] = [set() for _ in kinds]
    dotted, rugged = [0] * len(LABELS), [0] * len(LABELS)
    # Finished jobs with no value are marked under the axis, where their case lies.
    for a, b, k in zip(x.at, y.values if binned else y.at, status):
        if a is None:
            continue
        if b is not None:
            dotted[k] += 1
            if not binned:
                dots[k].add((a, b))
        elif k != pending:
            rugged[k] += 1
            rug[k].add(a)
    if binned:
        parts.extend(_bins(x, y, status, labels))
    for k in kinds:
        if dots[k]:
            d = "".join(f"M{a / 10:g} {b / 10:g}h0" for a, b in sorted(dots[k]))
            parts.append(f'<path class="pts {_css_class(LABELS[k])}" d="{d}"><title>{_e(labels[k])}: '
                         f'{dotted[k]:,} jobs</title></path>')
    rug_y = _PH - _B + 2
    for k in kinds:
        if rug[k]:
            d = "".join(f"M{a / 10:g} {rug_y}v{_RUG - 2}" for a in sorted(rug[k]))
            parts.append(f'<path class="rug {_css_class(LABELS[k])}" d="{d}"><title>{_e(labels[k])}, no '
                         f'{_e(y.name)}: {rugged[k]:,} jobs</title></path>')
    parts.append("</svg>")
    return "".join(parts)


def _bins(x: _Axis, y: _Axis, status: Sequence[int], labels: Sequence[str]) -> list[str]:
    """Cells in the colour of the status most of their jobs have, the darker the more jobs."""
    kinds, rows = len(LABELS), y.bins.count
    # one number per (column, row, status), counted in C
    counted = collections.Counter([(i * rows + j) * kinds + k for i, j, k in zip(x.cell, y.cell, status)
                                   if i is not None and j is not None])
    cells: dict[tuple[int, int], list[int]] = {}
    for key, n in counted.items():
        at, k = divmod(key, kinds)
        cell = cells.get(divmod(at, rows))
        if cell is None:
            cell = cells[divmod(at, rows)] = [0] * kinds
        cell[k] = n
    densest = math.log1p(max((sum(c) for c in cells.values()), default=1))
    parts = []
    for (i, j), counts in sorted(cells.items()):
        most = max(range(len(counts)), key=lambda k: (counts[k], -k))
        shade = 0.2 + 0.8 * math.log1p(sum(counts)) / densest
        x0, x1 = x.bins.pixels(i)
        y0, y1 = y.bins.pixels(j)
        parts.append(f'<rect class="bin {_css_class(LABELS[most])}" x="{x0:.1f}" y="{y1:.1f}" '
                     f'width="{x1 - x0:.1f}" height="{y0 - y1:.1f}" fill-opacity="{shade:.2f}"><title>'
                     f'{_e(x.name)} {x.bins.label(i)}, {_e(y.name)} {y.bins.label(j)}: '
                     f'{_counted(counts, labels)}</title></rect>')
    return parts


def _histogram(field: Field, status: Sequence[int], labels: Sequence[str]) -> str:
    x = _Axis(field, _L, _PW - _R, HISTOGRAM_BINS, HISTOGRAM_BINS, round_bins=True)
    counts = [[0] * len(LABELS) for _ in range(x.bins.count)]
    for i, k in zip(x.cell, status):
        if i is not None:
            counts[i][k] += 1
    ys = _Scale([0, max(sum(c) for c in counts)], _PH - _B, _T, 4, whole=True)
    parts = _frame(x.scale, ys, x.name, "jobs", f"jobs by {x.name}")
    for i, stack in enumerate(counts):
        x0, x1 = x.bins.pixels(i)
        top = ys(0)
        for k, c in enumerate(stack):
            if not c:
                continue
            h = ys(0) - ys(c)
            top -= h
            parts.append(f'<rect class="hist {_css_class(LABELS[k])}" x="{x0 + 0.5:.1f}" y="{top:.1f}" '
                         f'width="{max(x1 - x0 - 1, 0.8):.1f}" height="{h:.1f}"><title>{_e(x.name)} '
                         f'{x.bins.label(i)}: {_counted(stack, labels)}</title></rect>')
    parts.append("</svg>")
    return "".join(parts)


def results(fields: Fields, status: Sequence[int], labels: Sequence[str]) -> str:
    """The Results section's content: each numeric value against each numeric case field,
    or, where the cases have no numbers (a solve campaign's values), each numeric value's
    histogram."""
    values = [f for f in fields.of("value") if f.numeric]
    cases = [f for f in fields.of("case") if f.numeric]
    if not fields.of("value"):
        return '<p class="none">No job has a value yet.</p>'
    if not values:
        return '<p class="none">No value field is a number: the values are in the table below.</p>'
    pending = LABELS.index(PENDING)
    if cases:
        shown = set(status) - {pending}
    else:
        shown = {status[n] for f in values for n, v in enumerate(f.values) if v is not None}
    legend = "".join(f'<span class="key {_css_class(LABELS[k])}">{_e(labels[k])}</span>'
                     for k in sorted(shown))
    binned = len(status) - status.count(pending) > POINTS_UP_TO
    sides: list[Field | None] = [*cases] or [None]   # None: a histogram, no case field
    charts = [(y, x) for y in values for x in sides]
    left = max(0, len(charts) - PANELS_UP_TO)
    parts = []
    if cases:
        across = {id(f): _Axis(f, _L, _PW - _R, 6, BINS_X) for f in cases}
        for y in values:
            drawn = [x for yy, x in charts[:PANELS_UP_TO] if yy is y]
            if not drawn:
                continue
            up = _Axis(y, _PH - _B, _T, 5, BINS_Y)
            panels = [_scatter(across[id(x)], up, status, labels, binned) for x in drawn]
            if panels:
                parts.append(f'<h3>{_e(y.name)} {_with_value(y)}</h3><div class="panels">{"".join(panels)}</div>')
        how = ("binned: the more jobs in a cell, the darker; a cell has the colour of the status most of "
               "its jobs have" if binned else "one dot per job")
        caption = (f"Each numeric value against each numeric case field ({how}), coloured by status; "
                   "the finished jobs without that value are marked under the axis. Hover for numbers.")
    else:
        panels = [f'<figure><figcaption>{_e(y.name)} {_with_value(y)}</figcaption>'
                  f'{_histogram(y, status, labels)}</figure>' for y, _ in charts[:PANELS_UP_TO]]
        parts.append(f'<div class="panels">{"".join(panels)}</div>')
        caption = ("Jobs by each numeric value, coloured by status (the jobs have no numeric case field). "
                   "Hover for numbers.")
    note = (f'<p class="note">{left:,} more chart{"s" if left != 1 else ""} not drawn (the first '
            f'{PANELS_UP_TO} are): the table below holds every value.</p>') if left else ""
    return f'<p class="caption">{caption}</p><p class="legend">{legend}</p>{"".join(parts)}{note}'


def _with_value(field: Field) -> str:
    count = sum(v is not None for v in field.values)
    return f'<span class="sub">({count:,} job{"s" if count != 1 else ""} with a value)</span>'
