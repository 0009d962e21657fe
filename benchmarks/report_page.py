"""report.html at the sizes a campaign promises: render time and file size for 1 000
and 100 000 jobs (from the journal, in the caller's process), and in headless Chromium
the page's load event and how fast the table answers a status filter at 100 000 jobs;
the same for a study of 100 000 cases with 5 numbers in each value (its table's columns
and its Results charts).

    PYTHONPATH=$(bash scripts/devbuild.sh me) .venv/bin/python benchmarks/report_page.py
"""
from __future__ import annotations

import heapq
import os
import random
import sys
import tempfile
import time

from brennic_computer.batch import page
from brennic_computer.batch.journal import Journal

# (jobs, numbers per value): (render seconds, bytes)
GOALS = {(1_000, 0): (1.0, 2_000_000), (100_000, 0): (5.0, 15_000_000), (100_000, 5): (5.0, 15_000_000)}
LOAD_GOAL, FILTER_GOAL = 2.0, 0.5

ERRORS = {
    "failed": ["Invalid filename", "setup failed: FileNotFoundError: [Errno 2] No such file or directory: "
               "'C:\\\\Program Files\\\\Brennic\\\\Pelorin 2025.1\\\\Pelorin.exe'",
               "RuntimeError: the model's layer 3 has no supports\n  at Brennic.Model.Check()"],
    "no solution": ["pipestress: input rejected", ""],
    "timeout": ["timed out after 600 s"],
    "worker died": ["worker died: exit code 134"],
}


VALUES = ("LAYERS", "stress", "displacement", "ratio", "frequency")


def study_case(i: int, rng: random.Random) -> dict:
    return {"name": f"v{i:06d}", "temperature": 20 + (i % 50) * 5, "layers": 1 + i % 24,
            "support": {"kind": rng.choice(["anchor", "guide", "spring"]), "gap": round(rng.random() * 5, 2)}}


def study_value(case: dict, rng: random.Random, values: int) -> dict:
    """Numbers as a post-processing function returns them: full float precision."""
    stress = 40 + case["temperature"] * 0.8 + case["layers"] * 3.5 + rng.gauss(0, 6)
    found = {"LAYERS": case["layers"], "stress": stress, "displacement": stress / 210 + rng.random() * 0.1,
             "ratio": stress / 250, "frequency": 12.5 - case["layers"] * 0.2 + rng.gauss(0, 0.3)}
    return {k: found[k] for k in VALUES[:values]}


def fill_journal(journal: Journal, n: int, workers: int = 16, seed: int = 17, values: int = 0,
                 collect: bool = False) -> None:
    """A campaign of n jobs as a journal holds it after the night: most solved, some of
    every other status, workers replaced after each timeout or death. `values`: a study
    instead (map_many's journal), each case with that many numbers in its value; with
    `collect`, models solved and that many numbers collected from each solution."""
    rng = random.Random(seed)
    start = 1_765_000_000.0
    installation = {"directory": "/opt/brennic/Pelorin 2025.1", "module": "Pelorin",
                    "settings": None, "data_sources": None}
    study = values and not collect
    if collect:
        journal.start_run(installation, "PipeStress", "local", workers, None, ["python", "plant.py"],
                          function="plant:read_stress", code="0" * 16)
    elif values:
        journal.start_run(installation, "", "local", workers, None, ["python", "study.py"],
                          kind="map", function="study:run_variant", code="0" * 16)
    else:
        journal.start_run(installation, "PipeStress", "local", workers, None,
                          ["python", "-m", "brennic_computer.batch", "--solver", "PipeStress", "plant/"])
    journal.db.execute("UPDATE campaign SET started = ?", (start,))
    free = [(start, w) for w in range(workers)]
    names = [f"node-{w // 8}:{10_000 + w}" for w in range(workers)]
    pids = 20_000
    for name in names:
        journal.record_worker(name, start, ["Pelorin 2025.1 (stand-in) ready"])
    cases = [study_case(i, rng) for i in range(n)] if values else [None] * n
    models = ([c["name"] for c in cases] if study else
              [f"/data/plant/area-{i % 97:02d}/unit-{i // 97:04d}/line-{i}.kyrel" for i in range(n)])
    journal.number(models, pathmod=None if study else os.path)
    journal.db.execute("BEGIN")
    for i, model in enumerate(models):
        roll = rng.random()
        status = ("solved" if roll < 0.92 else "no solution" if roll < 0.95 else "failed" if roll < 0.98
                  else "timeout" if roll < 0.993 else "worker died")
        if study and status == "no solution":   # a function returns or raises
            status = "failed"
        seconds = 600.0 if status == "timeout" else min(rng.lognormvariate(2.6, 0.6), 590.0)
        at, w = heapq.heappop(free)
        end = at + seconds
        worker = names[w]
        error = rng.choice(ERRORS[status]) if status != "solved" else ""
        journal.record_job({"idx": i, "model": model, "solver": "PipeStress", "status": status,
                            "attempts": 2 if status == "worker died" else 1, "seconds": seconds,
                            "started": at, "ended": end, "worker": worker, "error": error,
                            "printed": ["Solving " + os.path.basename(model), error.split("\n")[0]]
                            if error else [], "outputs": [], "case": cases[i] if study else None,
                            "value": study_value(cases[i], rng, values) if values and status == "solved"
                            else None})
        if status in ("timeout", "worker died"):
            pids += 1
            names[w] = f"node-{w // 8}:{pids}"
            journal.record_worker(names[w], end, ["Pelorin 2025.1 (stand-in) ready"])
        heapq.heappush(free, (end + 0.05, w))
    journal.db.execute("UPDATE campaign SET ended = ?", (max(t for t, _ in free),))
    journal.db.execute("COMMIT")


def render(n: int, folder: str, values: int = 0) -> tuple[float, float, int, str]:
    results = os.path.join(folder, f"jobs-{n}-{values}")
    os.makedirs(results, exist_ok=True)
    with Journal(results) as journal:
        fill_journal(journal, n, values=values)
        started, cpu = time.perf_counter(), time.process_time()
        page.write_page(journal, results, live=False)
        seconds, cpu = time.perf_counter() - started, time.process_time() - cpu
    path = os.path.join(results, page.FILE)
    return seconds, cpu, os.path.getsize(path), path


def in_chromium(path: str) -> tuple[float, float]:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.support.ui import Select
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/lib/chromium/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--proxy-server=http://127.0.0.1:9",
                "--window-size=1280,800"):
        options.add_argument(arg)
    driver = webdriver.Chrome(options=options, service=Service("/usr/bin/chromedriver"))
    try:
        loads, filters = [], []
        for _ in range(3):
            driver.get("file://" + path)
            loads.append(driver.execute_script(
                "return performance.getEntriesByType('navigation')[0].loadEventEnd") / 1000)
            select = Select(driver.find_element("id", "status-filter"))
            for status in ("timeout", "failed", ""):
                # from the change event to the rows drawn (the next frame)
                filters.append(driver.execute_async_script("""
                    const done = arguments[arguments.length - 1], s = document.getElementById('status-filter');
                    const t = performance.now(); s.value = arguments[0];
                    s.dispatchEvent(new Event('change'));
                    requestAnimationFrame(() => setTimeout(() => done((performance.now() - t) / 1000)));
                """, status))
            select.select_by_value("")
        return max(loads), max(filters)
    finally:
        driver.quit()


def main() -> int:
    rows = []
    with tempfile.TemporaryDirectory() as folder:
        pages = {}
        for (n, values), (time_goal, size_goal) in GOALS.items():
            seconds, cpu, size, pages[n, values] = render(n, folder, values)
            what = f"{n:,} jobs" + (f", {values} values each" if values else "")
            rows.append((f"render {what}", f"{seconds:.2f} s", f"≤ {time_goal:g} s", seconds / time_goal))
            # the machine is shared: the process's own CPU time tells what waiting hides
            rows.append(("  the same, CPU time of the process", f"{cpu:.2f} s", "", cpu / time_goal))
            rows.append((f"file size {what}", f"{size / 1e6:.2f} MB", f"≤ {size_goal / 1e6:g} MB",
                         size / size_goal))
        if os.path.exists("/usr/lib/chromium/chromium") and os.path.exists("/usr/bin/chromedriver"):
            for key, what in (((100_000, 0), "100,000 jobs"), ((100_000, 5), "100,000 jobs, 5 values")):
                load, answer = in_chromium(pages[key])
                rows.append((f"Chromium load event, {what} (worst of 3)", f"{load:.2f} s",
                             f"≤ {LOAD_GOAL:g} s", load / LOAD_GOAL))
                rows.append((f"status filter answers, {what} (worst of 9)", f"{answer:.3f} s",
                             f"≤ {FILTER_GOAL:g} s", answer / FILTER_GOAL))
        else:
            print("chromium or chromedriver missing: browser figures skipped", file=sys.stderr)
    print(f"| {'what':<58} | {'measured':>9} | {'goal':>8} | {'ratio':>5} |")
    print(f"|{'-' * 60}|{'-' * 11}|{'-' * 10}|{'-' * 7}|")
    for what, measured, goal, ratio in rows:
        print(f"| {what:<58} | {measured:>9} | {goal:>8} | {ratio:>5.2f} |")
    return 0 if all(r[3] <= 1 for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
