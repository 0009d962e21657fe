"""report.html as its reader sees it: opened from disk in headless Chromium (Debian's,
driven through its chromedriver), with the network blocked and every request the page
makes counted, its console read, its visible text and drawn marks checked, and a
screenshot kept for a person (build/report-screenshots/)."""
import contextlib
import csv
import importlib.util
import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import time
import types
from pathlib import Path
from urllib.parse import unquote, urlparse

import pytest

from conftest import INSTALL, ROOT

batch = pytest.importorskip("brennic_computer.batch")
from brennic_computer.batch import page  # noqa: E402
from brennic_computer.batch.journal import Journal  # noqa: E402
# The mixed campaign (solved, no solution, failed, timeout, worker died) and its fixtures.
from test_batch import (ENV, MIXED, TIMEOUT, cli_installation, installation, mark, mixed,  # noqa: E402,F401
                        temp_root, write_model)

CHROMIUM = "/usr/lib/chromium/chromium"   # the browser itself; /usr/bin/chromium is a wrapper
DRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
SHOTS = ROOT / "build" / "report-screenshots"
needs_chromium = pytest.mark.skipif(
    not (os.path.exists(CHROMIUM) and os.path.exists(DRIVER)
         and importlib.util.find_spec("selenium") is not None),
    reason="needs Debian's chromium and chromium-driver, and selenium (scripts/bootstrap.sh installs them)")
needs_standin = pytest.mark.skipif(not (INSTALL / "Extensions").exists(),
                                   reason="stand-in installation not built")


def _benchmark():
    module_spec = importlib.util.spec_from_file_location("report_page_benchmark",
                                                         ROOT / "benchmarks" / "report_page.py")
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


fill_journal = _benchmark().fill_journal


class Browser:
    """One headless Chromium for the module. Requests go to a proxy that is not there,
    and the page's own DevTools log counts each one the page tried."""

    def __init__(self):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                    "--proxy-server=http://127.0.0.1:9", "--window-size=1280,800",
                    "--disable-background-networking", "--disable-component-update", "--no-first-run",
                    "--disable-dev-shm-usage"):
            options.add_argument(arg)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
        self.driver = webdriver.Chrome(options=options, service=Service(DRIVER))
        self.driver.set_page_load_timeout(60)   # wall clock: a live page never stops loading

    def open(self, path, fragment=""):
        self.logs()  # what earlier pages left
        self.url = Path(path).resolve().as_uri()
        self.driver.get(self.url + fragment)

    def logs(self):
        """(console errors, requests other than the page's own file) since the last call."""
        errors = [e["message"] for e in self.driver.get_log("browser") if e["level"] == "SEVERE"]
        requests = []
        for entry in self.driver.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            if message["method"] == "Network.requestWillBeSent":
                url = message["params"]["request"]["url"]
                if url.split("#")[0] != getattr(self, "url", None):
                    requests.append(url)
        return errors, requests

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def texts(self, css):
        return [e.text for e in self.driver.find_elements("css selector", css)]

    def screenshot(self, name, tmp_path, at=None, whole=False):
        """1280x800 from the top (or from the element `at`); `whole`: the whole page."""
        height = self.js("return document.documentElement.scrollHeight") if whole else 800
        self.driver.set_window_size(1280, min(height + 100, 8000))   # + the window's frame
        self.js("arguments[0] ? arguments[0].scrollIntoView() : window.scrollTo(0, 0)",
                at and self.driver.find_element("css selector", at))
        SHOTS.mkdir(parents=True, exist_ok=True)
        for folder in (tmp_path, SHOTS):
            assert self.driver.save_screenshot(str(folder / name))
        self.driver.set_window_size(1280, 800)

    def quit(self):
        self.driver.quit()


@pytest.fixture(scope="module")
def browser():
    b = Browser()
    yield b
    b.quit()


def journal_from_report(report, results, installation):
    """The journal that a campaign of this branch does not write yet, from what it
    returned (without start and end times: the page then lays each worker's jobs end to
    end). A campaign that keeps results/campaign.db makes this unneeded."""
    journal = Journal(str(results))
    journal.start_run({"directory": installation.directory, "module": installation.module,
                       "settings": installation.settings, "data_sources": installation.data_sources},
                      "PipeStress", "local", 2, None, None)
    journal.db.execute("UPDATE campaign SET started = ?", (time.time() - report.seconds,))
    journal.number([os.path.abspath(j.model) for j in report.jobs])
    for j in report.jobs:
        journal.record_job({"idx": j.index, "model": os.path.abspath(j.model), "solver": j.solver,
                            "status": j.status, "attempts": j.attempts, "seconds": j.seconds,
                            "worker": j.worker, "error": j.error, "printed": j.printed, "outputs": j.outputs,
                            "fingerprint": j.fingerprint})
    journal.end_run()
    return journal


@pytest.fixture
def mixed_report(installation, mixed, tmp_path, temp_root):
    """The mixed campaign's results folder, its journal, and report.html rendered from it."""
    results = tmp_path / "results"
    report = batch.solve_many(mixed, "PipeStress", installation=installation, results=results,
                              workers=2, timeout=TIMEOUT, retries=1, progress=False)
    assert [j.status for j in report.jobs] == [case[4] for case in MIXED]
    if (results / "campaign.db").exists():   # the campaign keeps its journal
        journal = Journal(str(results))
        assert sum(journal.counts().values()) == len(report.jobs)
    else:
        journal = journal_from_report(report, results, installation)
    page.write_page(journal, results, live=False)
    yield results, journal
    journal.close()


@needs_chromium
@needs_standin
def test_mixed_campaign_report_in_chromium(browser, mixed_report, tmp_path):
    results, journal = mixed_report
    jobs = list(journal.jobs())
    browser.open(results / "report.html")

    # summary: the counts shown are the journal's, in the status colours
    shown = {tile.split("\n")[1]: int(tile.split("\n")[0]) for tile in browser.texts("#summary .tile")}
    assert shown == {status: n for status, n in journal.counts().items() if n}
    colours = browser.js("return [...document.querySelectorAll('#summary .tile')].map("
                         "t => [t.innerText.split('\\n')[1], getComputedStyle(t).backgroundColor])")
    rgb = {s: "rgb({}, {}, {})".format(*(int(c[i:i + 2], 16) for i in (1, 3, 5)))
           for s, c in page.COLOURS.items()}
    assert all(rgb[status] == colour for status, colour in colours)

    # problems: every job that did not end solved, one group per status and error text
    problems = [j for j in jobs if j["status"] != "solved"]
    groups = {(j["status"], j["error"]) for j in problems}
    assert len(browser.texts("#problems .problem")) == len(groups)
    errors_shown = browser.texts("#problems pre.error")
    for status, error in groups:
        assert errors_shown.count(error or "(no error text)") == 1, error
    problem_text = browser.texts("#problems")[0]
    assert all(Path(j["model"]).name in problem_text for j in problems)

    # timeline: one bar per job, the job's model, status and seconds on hover
    bars = browser.js("return [...document.querySelectorAll('#timeline rect.job')].map("
                      "r => [r.getAttribute('class'), r.querySelector('title').textContent, "
                      "r.getBoundingClientRect().width])")
    assert len(bars) == len(jobs)
    for job in jobs:
        (bar,) = [b for b in bars if b[1].startswith(job["model"] + "\n")]
        assert f"{job['status']} · {job['seconds']:.2f} s" in bar[1]
        assert bar[0] == "job s-" + job["status"].replace(" ", "-") and bar[2] >= 1

    # the table filtered by "timeout" shows exactly those jobs
    from selenium.webdriver.support.ui import Select
    Select(browser.driver.find_element("id", "status-filter")).select_by_value("timeout")
    rows = browser.js("return [...document.querySelectorAll('#jobs tbody tr')].map(r => r.cells[0].innerText)")
    assert sorted(map(int, rows)) == [j["idx"] for j in jobs if j["status"] == "timeout"] != []
    browser.screenshot("mixed-campaign-timeouts.png", tmp_path, at="#all-jobs")
    Select(browser.driver.find_element("id", "status-filter")).select_by_value("")
    browser.screenshot("mixed-campaign.png", tmp_path)
    browser.screenshot("mixed-campaign-whole.png", tmp_path, whole=True)

    # every job links to its outputs folder
    links = browser.js("return [...document.querySelectorAll('#jobs tbody tr')].map("
                       "r => [r.cells[0].innerText, r.querySelector('a') && r.querySelector('a').href])")
    assert len(links) == len(jobs)
    errors, requests = browser.logs()
    assert errors == [] and requests == []
    assert sum(bool(href) for _, href in links) >= sum(bool(j["outputs"]) for j in jobs) > 0
    for (idx, href), job in zip(links, jobs):
        folder = results / f"{job['idx']:04d}-{Path(job['model']).stem}"
        assert int(idx) == job["idx"]
        # a job that never came back (timeout, worker died) has no outputs folder, nor a link
        assert bool(href) == folder.is_dir(), job
        if not href:
            continue
        assert Path(unquote(urlparse(href).path)) == folder
        assert {Path(p).parent for p in job["outputs"]} <= {folder}
        browser.driver.get(href)   # the folder as the browser shows it: its outputs listed
        listed = browser.driver.find_element("tag name", "body").text
        assert all(Path(p).name in listed for p in job["outputs"]), (listed, job["outputs"])


@needs_chromium
def test_a_hundred_thousand_jobs_load_aggregated(browser, tmp_path):
    with Journal(str(tmp_path)) as journal:
        fill_journal(journal, 100_000)
        page.write_page(journal, tmp_path, live=False)
        counts = journal.counts()
        invalid = sum(j["error"] == "Invalid filename" for j in journal.jobs("failed"))
    assert (tmp_path / "report.html").stat().st_size < 15_000_000
    browser.open(tmp_path / "report.html")
    assert browser.js("return document.readyState") == "complete"
    # the timeline aggregates: no single bars, columns per interval and busy workers
    assert browser.js("return document.querySelectorAll('#timeline rect.job').length") == 0
    drawn = browser.js("return [...document.querySelectorAll('#timeline rect.agg, #busy rect.busy')]"
                       ".filter(r => r.getBoundingClientRect().height > 0).length")
    assert drawn > 50
    finished = set(browser.js("return [...document.querySelectorAll('#timeline rect.agg title')].map("
                              "t => t.textContent)"))   # each segment of a column tells the column
    total = sum(int(n.replace(",", "")) for title in finished for n in re.findall(r"([\d,]+) [a-z]", title))
    assert total == 100_000
    assert "100,000 jobs" in browser.texts("#shown")[0]
    assert browser.texts("#page")[0] == "page 1 of 1,000".replace(",", "")

    # a status and a text together; sorting by seconds, slowest first
    from selenium.webdriver.support.ui import Select
    Select(browser.driver.find_element("id", "status-filter")).select_by_value("failed")
    assert browser.texts("#shown")[0].startswith(f"{counts['failed']:,} of 100,000 jobs")
    box = browser.driver.find_element("id", "text-filter")
    box.send_keys("invalid filename")
    deadline = time.monotonic() + 10
    while not browser.texts("#shown")[0].startswith(f"{invalid:,} of 100,000 jobs"):
        assert time.monotonic() < deadline, browser.texts("#shown")
        time.sleep(0.1)
    cells = browser.js("return [...document.querySelectorAll('#jobs tbody tr')].map(r => r.innerText)")
    assert len(cells) == page.PAGE_ROWS and all("Invalid filename" in c and "failed" in c for c in cells)
    browser.driver.find_element("css selector", "#jobs th[data-key=seconds]").click()
    browser.driver.find_element("css selector", "#jobs th[data-key=seconds]").click()
    seconds = browser.js("return [...document.querySelectorAll('#jobs tbody tr')]"
                         ".map(r => +r.cells[2].innerText)")
    assert seconds == sorted(seconds, reverse=True)
    errors, requests = browser.logs()
    assert errors == [] and requests == []
    box.clear()
    Select(browser.driver.find_element("id", "status-filter")).select_by_value("")
    browser.screenshot("hundred-thousand-jobs.png", tmp_path)


@needs_chromium
def test_live_page_reloads_until_the_campaign_ends(browser, tmp_path):
    with Journal(str(tmp_path)) as journal:
        fill_journal(journal, 40)
        journal.number([f"/data/later/m{i}.kyrel" for i in range(3)])   # not ended yet
        journal.db.execute("UPDATE campaign SET ended = NULL")
        page.write_page(journal, tmp_path, live=True)
        browser.open(tmp_path / "report.html", "#status=failed")
        assert "Running" in browser.texts("header")[0]
        assert dict(t.split("\n")[::-1] for t in browser.texts("#summary .tile"))["pending"] == "3"
        browser.js("window.notReloaded = true")
        deadline = time.monotonic() + page.RELOAD_SECONDS + 20
        while browser.js("return window.notReloaded === true"):
            assert time.monotonic() < deadline, "the live page did not reload itself"
            time.sleep(0.25)
        # a reload keeps what the reader chose in the table
        assert browser.driver.find_element("id", "status-filter").get_attribute("value") == "failed"

        journal.end_run()
        page.write_page(journal, tmp_path, live=False)
    time.sleep(page.RELOAD_SECONDS + 2)   # the live page's last reload finds the final one
    assert "Running" not in browser.texts("header")[0]
    assert browser.driver.find_elements("css selector", "meta[http-equiv=refresh], #live-reload") == []
    browser.js("window.notReloaded = true")
    time.sleep(page.RELOAD_SECONDS + 1)
    assert browser.js("return window.notReloaded === true")
    errors, requests = browser.logs()
    assert errors == [] and requests == []


@needs_chromium
def test_the_browser_tells_requests_and_console_errors(browser, tmp_path):
    """The instrument itself: without it every "no request, no error" above holds trivially."""
    (tmp_path / "fetches.html").write_text('<!DOCTYPE html><img src="http://198.18.0.1/x.png">'
                                           '<script>console.error("seen")</script>')
    browser.open(tmp_path / "fetches.html")
    time.sleep(0.5)
    errors, requests = browser.logs()
    assert requests == ["http://198.18.0.1/x.png"]
    assert any('"seen"' in e for e in errors) and any("ERR_PROXY_CONNECTION_FAILED" in e for e in errors)


HOSTILE_CASE = {"<b>k</b>": "<img src=http://198.18.0.1/y onerror=alert(3)>"}
HOSTILE_VALUE = {"</script><i>v</i>": 1.5}


@needs_chromium
def test_model_names_and_errors_stay_text(browser, tmp_path):
    hostile = "/data/<img src=http://198.18.0.1/x onerror=alert(1)>/</script><b>m\u2028.kyrel"
    with Journal(str(tmp_path)) as journal:
        journal.number([hostile])
        journal.record_job({"idx": 0, "model": hostile, "solver": "Aster", "status": "failed",
                            "error": "<script>alert(2)</script> & \"quoted\"", "printed": ["<i>x</i>"],
                            "started": 1.0, "ended": 2.0, "worker": "h:1"})
        page.write_page(journal, tmp_path, live=False)
    browser.open(tmp_path / "report.html")
    assert browser.texts("#problems pre.error") == ['<script>alert(2)</script> & "quoted"']
    assert hostile.replace("\u2028", " ") in browser.texts("#jobs tbody td.model")[0].replace("\u2028", " ")
    assert browser.js("return document.querySelectorAll('main img, main b, main i').length") == 0

    # a study's case and value: their field names and texts are the caller's too
    study = tmp_path / "study"
    study.mkdir()
    with Journal(str(study)) as journal:
        journal.number([HOSTILE_CASE["<b>k</b>"]], pathmod=None)
        journal.record_job({"idx": 0, "model": HOSTILE_CASE["<b>k</b>"], "solver": "", "status": "solved",
                            "case": HOSTILE_CASE, "value": HOSTILE_VALUE, "started": 2.0, "ended": 3.0})
        page.write_page(journal, study, live=False)
    browser.open(study / "report.html")
    assert browser.texts("#jobs thead tr:last-child th")[2:4] == [*HOSTILE_CASE, *HOSTILE_VALUE]
    assert browser.texts("#jobs tbody td")[2:4] == [HOSTILE_CASE["<b>k</b>"], "1.5"]
    assert browser.texts("#results figcaption") == [f"{[*HOSTILE_VALUE][0]} (1 job with a value)"]
    assert browser.js("return document.querySelectorAll('main img, main b, main i').length") == 0
    errors, requests = browser.logs()
    assert errors == [] and requests == []


# --- a parametric study ------------------------------------------------------------

STUDY = [{"name": f"l{layers}-t{t}", "layers": layers, "temperature": t}
         for layers in range(1, 7) for t in (20, 120)]
HOT = {"name": "hot", "temperature": 300}   # fails (no layers to add): no value
PAGE_COLUMNS = ["#", "status", "seconds", "tries", "worker", "error", "outputs"]


def svg_counts(titles):
    """The jobs a chart's marks say they stand for, by status, from their hover texts."""
    counts = {}
    for title in titles:
        for n, label in re.findall(r"([\d,]+) (solved|no solution|failed|timeout|worker died|not run)\b",
                                   title.rpartition(": ")[2]):
            counts[label] = counts.get(label, 0) + int(n.replace(",", ""))
    return counts


@pytest.fixture
def study(installation, tmp_path, temp_root):
    """A study of variants of one base model, each solved in its job's own folder, and
    one case that fails: its results folder and the cases."""
    import studies
    base = write_model(tmp_path / "inputs" / "base.kyrel", "plain", deck=False)   # one layer
    results = tmp_path / "study"

    def run(cases):
        return batch.map_many(studies.variant, cases, installation=installation, results=results,
                              inputs=[base], workers=2, progress=False)

    cases = [*STUDY, HOT]
    assert [j.status for j in run(cases).jobs] == ["solved"] * len(STUDY) + ["failed"]
    return types.SimpleNamespace(results=results, cases=cases, run=run)


def shown_within(condition, seconds=10):
    """The table is drawn after an input event's handler has run: waits for what it shows."""
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline
        time.sleep(0.05)


def table_rows(browser):
    return browser.js("return [...document.querySelectorAll('#jobs tbody tr')].map("
                      "r => [...r.cells].map(c => c.innerText))")


@needs_chromium
@needs_standin
def test_study_page_in_chromium(browser, study, tmp_path):
    browser.open(study.results / "report.html")
    heads = browser.texts("#jobs thead tr:last-child th")
    assert heads == ["#", "status", "name", "layers", "temperature", "LAYERS", *PAGE_COLUMNS[2:]]
    assert [t for t in browser.texts("#jobs thead tr.groups th") if t] == ["case", "value"]
    # the fields are the columns report.csv has, by the same names
    with open(study.results / "report.csv", encoding="utf-8") as f:
        assert [h for h in next(csv.reader(f)) if h in heads[2:6]] == heads[2:6]

    by_name = {row[2]: row for row in table_rows(browser)}
    assert set(by_name) == {c["name"] for c in study.cases}
    for case in STUDY:
        row = by_name[case["name"]]
        assert row[1] == "solved" and row[3:5] == [str(case["layers"]), str(case["temperature"])]
        # the base model's own layer, and those the case added
        assert row[5] == str(case["layers"] + 1)
    hot = by_name["hot"]
    assert hot[1] == "failed" and hot[3:6] == ["", "300", ""] and hot[-2] == "KeyError: 'layers'"
    # each job links to its own folder, named after its case
    links = browser.js("return [...document.querySelectorAll('#jobs tbody tr')].map("
                       "r => [r.cells[2].innerText, r.querySelector('td.out a').href])")
    for name, href in links:
        folder = Path(unquote(urlparse(href).path))
        assert folder.parent == study.results and folder.name.endswith("-" + name) and folder.is_dir()

    # sorted by a value, greatest first: by number (7 before 10 ascending), the job without one last
    for descending in (False, True):
        browser.driver.find_element("css selector", "#jobs th[data-key=f3]").click()
        shown = [row[5] for row in table_rows(browser)]
        assert shown[-1] == "" and [int(v) for v in shown[:-1]] == sorted(
            (int(v) for v in shown[:-1]), reverse=descending)
    # the text filter reads the cases' texts too
    box = browser.driver.find_element("id", "text-filter")
    box.send_keys("-t120")
    hot_ones = sorted(c["name"] for c in STUDY if c["temperature"] == 120)
    shown_within(lambda: sorted(row[2] for row in table_rows(browser)) == hot_ones)
    box.clear()
    box.send_keys(" ")   # an input event for the cleared box
    shown_within(lambda: len(table_rows(browser)) == len(study.cases))

    # Results: each value against each numeric case field, one dot per distinct point,
    # the failed case marked under the axis
    panels = browser.js("return [...document.querySelectorAll('#results svg.panel')].map(p => ["
                        "p.getAttribute('aria-label'), "
                        "[...p.querySelectorAll('path.pts')].map(d => [d.getAttribute('class'), "
                        "d.querySelector('title').textContent, d.getAttribute('d')]), "
                        "[...p.querySelectorAll('path.rug title')].map(t => t.textContent)])")
    assert [p[0] for p in panels] == ["LAYERS against layers", "LAYERS against temperature"]
    for _, dots, _ in panels:
        assert [(c, t) for c, t, _ in dots] == [("pts s-solved", f"solved: {len(STUDY)} jobs")]
    # the failed case has a temperature, and no layers
    assert [p[2] for p in panels] == [[], ["failed, no LAYERS: 1 jobs"]]
    # LAYERS grows with layers: going right, the dots go up (SVG's y grows downwards)
    points = sorted(tuple(map(float, m.split())) for m in re.findall(r"M([\d.]+ [\d.]+)h0", panels[0][1][0][2]))
    assert len(points) == 6 and [y for _, y in points] == sorted((y for _, y in points), reverse=True)
    errors, requests = browser.logs()
    assert errors == [] and requests == []
    browser.screenshot("study.png", tmp_path, at="#results")
    browser.screenshot("study-table.png", tmp_path, at="#all-jobs")
    browser.screenshot("study-whole.png", tmp_path, whole=True)


@needs_chromium
@needs_standin
def test_study_rerun_that_reuses_everything_still_shows_its_times(browser, study, tmp_path):
    report = study.run(STUDY)    # the failed case left out: every job named is reused
    assert report.skipped == len(STUDY)
    with Journal(str(study.results)) as journal:
        times = {j["model"]: (j["started"], j["seconds"]) for j in journal.jobs(call=True)}
        assert journal.others() == 1
    browser.open(study.results / "report.html")
    assert browser.texts("#summary .tile") == [f"{len(STUDY)}\nsolved\n{len(STUDY)} solved before, skipped"]
    assert "also holds 1 job from earlier calls" in browser.texts("#summary .others")[0]
    facts = dict(t.split("\n", 1) for t in browser.texts("#summary .fact"))
    assert facts["reused results"].startswith(f"{len(STUDY)} computed by earlier runs, ")
    assert facts["function"] == "studies:variant"
    # the timeline draws the run that computed the results, each job at its own times
    bars = browser.js("return [...document.querySelectorAll('#timeline rect.job title')].map(t => t.textContent)")
    assert sorted(b.split("\n")[0] for b in bars) == sorted(times)
    for bar in bars:
        name = bar.split("\n")[0]
        assert f"solved · {times[name][1]:.2f} s" in bar
    assert browser.texts(".reused")[0].startswith(f"The latest run reused all {len(STUDY)} results")
    assert [row[1] for row in table_rows(browser)] == ["solved"] * len(STUDY)
    assert {row[7] for row in table_rows(browser)} == {"skipped"}
    assert browser.js("return document.querySelectorAll('#results svg.panel path.rug').length") == 0
    errors, requests = browser.logs()
    assert errors == [] and requests == []
    browser.screenshot("study-rerun.png", tmp_path, at="#timeline-section")


@needs_chromium
@needs_standin
def test_collected_values_get_a_histogram_each(browser, installation, tmp_path, temp_root):
    import studies
    models = []
    for i, layers in enumerate([1, 2, 2, 3, 3, 3]):
        model = Path(write_model(tmp_path / "m" / f"m{i}" / f"m{i}.kyrel", "plain"))
        model.with_suffix(".fre").write_text("BRENNIC-FRE 1\nTITLE plain\n" + "LAYER 0\n" * layers)
        models.append(str(model))
    models.append(write_model(tmp_path / "m" / "reject" / "reject.kyrel", "REJECT"))
    results = tmp_path / "results"
    report = batch.solve_many(models, "PipeStress", installation=installation, results=results, workers=2,
                              progress=False, collect=studies.collect_layers)
    assert [j.status for j in report.jobs] == ["solved"] * 6 + ["no solution"]
    browser.open(results / "report.html")
    assert browser.texts("#jobs thead tr:last-child th") == ["#", "status", "LAYERS", "solution",
                                                             *PAGE_COLUMNS[2:5], "model", *PAGE_COLUMNS[5:]]
    assert [row[2:4] for row in table_rows(browser)] == [*[[n, "Solution"] for n in "122333"], ["", ""]]
    assert browser.texts("#results figcaption") == ["LAYERS (6 jobs with a value)"]
    bars = browser.js("return [...document.querySelectorAll('#results rect.hist title')].map(t => t.textContent)")
    assert sorted(bars) == ["LAYERS 1: 1 solved", "LAYERS 2: 2 solved", "LAYERS 3: 3 solved"]
    facts = dict(t.split("\n", 1) for t in browser.texts("#summary .fact"))
    assert (facts["solver"], facts["collect"]) == ("PipeStress", "studies:collect_layers")
    errors, requests = browser.logs()
    assert errors == [] and requests == []


@pytest.mark.parametrize("n, collect", [(page.study_page.POINTS_UP_TO + 500, False), (400, True)],
                         ids=["binned", "histograms"])
def test_study_charts_count_every_job_once(tmp_path, n, collect):
    """Past a few thousand jobs the charts bin them; every job with both numbers is in
    one cell of each panel (and in one bar of a value's histogram)."""
    with Journal(str(tmp_path)) as journal:
        fill_journal(journal, n, values=2, collect=collect)
        page.write_page(journal, tmp_path, live=False)
        jobs = list(journal.jobs())
    text = (tmp_path / "report.html").read_text()
    results = re.search(r'<section id="results">.*?</section>', text, re.S).group(0)
    panels = re.findall(r'<svg class="chart panel".*?</svg>', results, re.S)
    valued = [j for j in jobs if j["value"] is not None]
    expected = {}
    for j in valued:
        expected[j["status"]] = expected.get(j["status"], 0) + 1
    numeric_cases = 0 if collect else 3    # temperature, layers, support.gap
    assert len(panels) == 2 * max(numeric_cases, 1)
    for svg in panels:
        assert "path class=\"pts" not in svg
        marks = "hist" if collect else "bin"
        titles = re.findall(rf'<rect class="{marks} [^"]*"[^>]*><title>([^<]*)</title>', svg)
        assert svg_counts(titles) == expected, svg[:200]
        if not collect:    # the jobs without a value, under the axis
            rug = re.findall(r'<path class="rug [^"]*"[^>]*><title>[^<]*: ([\d,]+) jobs</title>', svg)
            assert sum(int(n.replace(",", "")) for n in rug) == sum(j["status"] not in ("", "solved") for j in jobs)


@pytest.mark.parametrize("cases, values, says", [
    ([3, 4, 5], [{"v": 1.5}, {"v": 2.5}, None], ["v against case"]),
    ([None] * 2, [7, 7], ["jobs by value"]),       # one number, every job the same
    ([{"k": "a"}, {"k": "b"}], [{"verdict": "pass"}, {"verdict": "fail"}], "No value field is a number"),
    ([{"k": "a"}, {"k": "b"}], [{"v": float("nan")}, {"v": float("inf")}], "No value field is a number"),
    ([{f"p{i}": i for i in range(30)}], [{"v": 1}], ["v against p0"]),
], ids=["scalar cases", "one value", "texts only", "not numbers of JSON", "many fields"])
def test_study_pages_of_odd_shapes_render(tmp_path, cases, values, says):
    rows = [(i, f"k{i}", "solved" if value is not None else "failed", 1.0, 1, 10.0 + i, 11.0 + i, "h:1",
             "", [], case, value) for i, (case, value) in enumerate(zip(cases, values))]
    text = page.render(rows)
    data = re.search(r'<script type="application/json" id="jobs-data">(.*?)</script>', text, re.S).group(1)
    fields = json.loads(data, parse_constant=lambda c: pytest.fail(f"{c} is no JSON"))["fields"]
    assert len(fields) <= 2 * page.study_page.FIELDS_UP_TO
    if isinstance(says, str):
        assert says in text
    else:
        labels = re.findall(r'<svg class="chart panel"[^>]*aria-label="([^"]*)"', text)
        assert labels[:len(says)] == says
    if isinstance(cases[0], dict) and len(cases[0]) > page.study_page.FIELDS_UP_TO:
        assert "6 more case fields not shown as columns" in text


N_INTERRUPTED = 24   # models enough that the interrupt comes long before the last


def ended_in(results):
    """Jobs of a running campaign that have ended, read from its journal without a lock."""
    if not (results / "campaign.db").exists():
        return 0
    try:
        with contextlib.closing(sqlite3.connect(f"file:{results / 'campaign.db'}?mode=ro", uri=True)) as db:
            return db.execute("SELECT count(*) FROM jobs WHERE status != ''").fetchone()[0]
    except sqlite3.OperationalError:   # the caller is making its tables
        return 0


@needs_chromium
@needs_standin
def test_interrupted_then_resumed_campaign_in_chromium(browser, installation, tmp_path, temp_root):
    models = [write_model(tmp_path / "m" / f"m{i}.kyrel", "COST 400") for i in range(N_INTERRUPTED)]
    results = tmp_path / "results"
    command = [sys.executable, "-m", "brennic_computer.batch", *cli_installation(), "--solver", "PipeStress",
               "--workers", "1", "--no-progress", "--results", str(results), *models]
    caller = subprocess.Popen(command, env=dict(os.environ, **ENV, TMPDIR=str(temp_root)),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 120
    while ended_in(results) < 3:   # the journal, not the report files: those are throttled
        assert time.monotonic() < deadline and caller.poll() is None
        time.sleep(0.05)
    caller.send_signal(signal.SIGINT)
    assert caller.wait(60) == 130
    with Journal(str(results)) as journal:
        ended = journal.counts().get("solved", 0)
    assert 3 <= ended < N_INTERRUPTED

    browser.open(results / "report.html")
    (banner,) = browser.texts(".interrupted")
    assert banner.startswith(f"Interrupted: {N_INTERRUPTED - ended} of {N_INTERRUPTED} jobs did not run. To resume, run its command "
                             f"again: {sys.executable} -m brennic_computer.batch ")
    tiles = browser.texts("#summary .tile")
    assert tiles == [f"{ended}\nsolved", f"{N_INTERRUPTED - ended}\nnot run"]   # no zero tile of a problem
    # the command as typed, not the package's __main__.py
    command_shown = browser.js("return [...document.querySelectorAll('.fact')].find("
                               "f => f.querySelector('dt').textContent === 'command').querySelector('dd').textContent")
    assert command_shown.startswith(f"{sys.executable} -m brennic_computer.batch --installation ")
    browser.screenshot("interrupted-campaign.png", tmp_path)

    report = batch.solve_many(models, "PipeStress", installation=installation, results=results, workers=1,
                              progress=False)
    assert (report.solved, report.skipped) == (N_INTERRUPTED, ended)
    browser.open(results / "report.html")
    assert browser.texts(".interrupted") == []
    assert browser.texts("#summary .tile") == [f"{N_INTERRUPTED}\nsolved\n{ended} solved before, skipped"]
    tries = browser.js("return [...document.querySelectorAll('#jobs tbody tr')].map(r => r.cells[3].innerText)")
    assert sorted(tries) == ["1"] * (N_INTERRUPTED - ended) + ["skipped"] * ended
    browser.screenshot("resumed-campaign.png", tmp_path)
    errors, requests = browser.logs()
    assert errors == [] and requests == []

    # The notebook view of the same report: the run's own times, tiles that are no links
    (tmp_path / "notebook.html").write_text(f"<!DOCTYPE html><meta charset=utf-8><body style='width:760px'>"
                                            f"{report._repr_html_()}</body>")
    browser.open(tmp_path / "notebook.html")
    assert browser.js("return document.querySelectorAll('.brc-nb .tile').length") == 1
    assert browser.js("return document.querySelectorAll('.brc-nb a.tile').length") == 0
    assert browser.js("return document.querySelectorAll('#timeline rect.job').length") == N_INTERRUPTED - ended
    view = browser.texts(".brc-nb")[0]
    assert "No start times recorded" not in view and f"{ended} finished jobs not drawn" in view
    assert browser.js("return document.querySelector('.brc-nb a').href") == (results / "report.html").as_uri()
    browser.screenshot("notebook-view.png", tmp_path)


def test_notebook_view_is_the_summary_and_a_small_timeline():
    jobs = [batch.JobResult(i, f"/m/model{i}.kyrel", "Aster", status, seconds=1.0 + i, worker=f"h:{i % 2}",
                            error="" if status == "solved" else "boom")
            for i, status in enumerate(["solved", "solved", "failed", "timeout"])]
    view = batch.BatchReport(jobs, seconds=7.5)._repr_html_()
    assert "<script" not in view and view.count('class="job ') == 4
    tiles = re.findall(r'<span class="n">(\d+)</span><span class="l">([a-z ]+)</span>', view)
    assert sorted(tiles) == [("1", "failed"), ("1", "timeout"), ("2", "solved")]
    assert "7.5 s" in view
    # styles stay inside the view: a notebook's own page is not restyled
    assert all(rule.startswith(".brc-nb") for rule in re.findall(r"\}([^{}]+)\{", view.split("</style>")[0]))


def run_report(*args):
    return subprocess.run([sys.executable, "-m", "brennic_computer.batch", "report", *args],
                          capture_output=True, text=True, env=dict(os.environ, **ENV), timeout=120)


def test_report_command_renders_the_page_again(tmp_path):
    results = tmp_path / "results"
    results.mkdir()
    with Journal(str(results)) as journal:
        fill_journal(journal, 30)
    done = run_report(str(results))
    assert (done.returncode, done.stdout, done.stderr) == (0, f"{results / 'report.html'}\n", "")
    assert "Running" not in (results / "report.html").read_text() and "30 jobs" in \
        (results / "report.html").read_text()

    # a folder from before the journal: its report.json, and no journal left behind
    old = tmp_path / "old"
    old.mkdir()
    (old / "report.json").write_text(json.dumps({"jobs": [
        {"index": 0, "model": "/m/a.kyrel", "solver": "Aster", "status": "solved", "seconds": 2.0},
        {"index": 1, "model": "/m/b.kyrel", "solver": "Aster", "status": "failed", "error": "boom"}]}))
    (old / "0000-a").mkdir()
    assert run_report(str(old)).returncode == 0
    text = (old / "report.html").read_text()
    assert '<span class="n">1</span><span class="l">failed</span>' in text and "boom" in text
    assert sorted(p.name for p in old.iterdir()) == ["0000-a", "report.html", "report.json"]

    (tmp_path / "broken").mkdir()
    (tmp_path / "broken" / "campaign.db").write_text("not a database")
    for args in ([str(tmp_path / "nowhere")], [], [str(results), "extra"], [str(tmp_path / "broken")]):
        done = run_report(*args)
        assert done.returncode == 2 and done.stdout == "" and len(done.stderr.splitlines()) == 1, args
        assert done.stderr.startswith("python -m brennic_computer.batch report: error: ")


@pytest.mark.parametrize("jobs, says", [
    ([], "No job has finished yet."),
    ([{"status": ""}, {"status": ""}], "No job has finished yet."),
    ([{"status": "solved", "seconds": 0.0, "started": 5.0, "ended": 5.0}], "No problem: every finished job"),
    ([{"status": "failed", "seconds": 0.0}], "1 job did not end solved, in 1 group"),
], ids=["empty", "none ended", "one instant job", "no times"])
def test_a_campaign_that_barely_began_still_renders(tmp_path, jobs, says):
    with Journal(str(tmp_path)) as journal:
        journal.start_run({"directory": "/opt/p"}, "Aster", "local", 1, None, None)
        journal.number([f"/m/{i}.kyrel" for i in range(len(jobs))])
        for i, job in enumerate(jobs):
            journal.record_job({"idx": i, "model": f"/m/{i}.kyrel", "solver": "Aster", **job})
        page.write_page(journal, tmp_path, live=True)
    text = (tmp_path / "report.html").read_text()
    assert says in text and f"{len(jobs)} jobs</title>" in text


def test_jobs_of_stopped_workers_get_lanes_that_do_not_overlap(tmp_path):
    """Local timeouts come back without their worker (it was stopped with them)."""
    jobs = [("timeout", 0.0, 8.0, ""), ("timeout", 1.0, 9.0, ""), ("timeout", 9.5, 12.0, ""),
            ("solved", 0.0, 1.0, "h:1")]
    with Journal(str(tmp_path)) as journal:
        journal.start_run({"directory": "/opt/p"}, "Aster", "local", 2, None, None)
        journal.db.execute("UPDATE campaign SET started = 100")
        journal.number([f"/m/{i}.kyrel" for i in range(len(jobs))])
        for i, (status, start, end, worker) in enumerate(jobs):
            journal.record_job({"idx": i, "model": f"/m/{i}.kyrel", "solver": "Aster", "status": status,
                                "seconds": end - start, "started": 100 + start, "ended": 100 + end,
                                "worker": worker, "attempts": 1})
        page.write_page(journal, tmp_path, live=False)
    svg = re.search(r'<svg id="timeline".*?</svg>', (tmp_path / "report.html").read_text(), re.S).group(0)
    assert re.findall(r'class="lane"[^>]*>([^<]*)<', svg) == ["h:1", "(worker stopped)", "(worker stopped)"]
    lanes = [float(y) for y in re.findall(r'<rect class="job s-timeout" x="[\d.]+" y="([\d.]+)"', svg)]
    assert lanes[0] == lanes[2] != lanes[1]   # the third follows the first, the second lies beside
