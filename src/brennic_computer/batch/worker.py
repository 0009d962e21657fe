"""The worker side of a campaign: a process with a session of its own, a folder of its
own in the temporary folder, and the job itself (set up once, solve, collect, dispose;
or a study's function run on its case in an empty working folder)."""
from __future__ import annotations

import contextlib
import ctypes
import hashlib
import io
import logging
import os
import shutil
import signal
import socket
import sys
import tempfile
import threading
import time
import traceback
from pathlib import Path
from typing import IO, Any, Callable, Iterator

from .. import _programs
from . import functions
from .cases import value_problem
from .decks import deck_of
from .jobs import REFUSALS, SETUP_FAILED, Installation, _describe

if sys.platform == "win32":
    import msvcrt
else:
    import fcntl

log = logging.getLogger(__name__)
WORKER_PREFIX = "brennic-batch-"
LOADED = ".dll loaded"
ALIVE = ".alive"


class _Worker:
    """This process's worker state: its folder in the temporary folder (where the
    module's sandboxes go) and the installation its session was set up for."""
    folder: str | None = None
    lock: Any = None
    session: Installation | None = None
    started: float | None = None  # wall clock of the process's start (or its first job)
    # The worker's own record (name, started, what its set-up printed), handed to the
    # caller with the next job's outcome: it belongs to the campaign, not to that job.
    record: dict[str, Any] | None = None
    failure: BaseException | None = None  # why the last set-up failed
    printed: list[str] = []  # what the process printed as a worker, not for a job


def _init_worker(temp_root: str | None, installation: Installation | None = None,
                 early: str = "") -> None:
    """Makes this process a worker: one that holds the solver programs it starts (so
    that they can be stopped without it, and end with it), with a folder of its own
    that holds a lock for as long as the process lives. With `installation`, the
    session is set up now, so that a job's timeout counts its solve only; `early` is
    what the process printed before (loading the module)."""
    if _Worker.started is None:
        _Worker.started = time.time()
    if _Worker.folder is None:
        _make_worker_folder(temp_root)
    if installation is not None:
        _quiet_set_up(installation, early)


def _quiet_set_up(installation: Installation, early: str = "") -> float:
    """Sets the session up with what that prints kept for the worker's record, away
    from the caller's terminal and from any job's lines. Returns the seconds it took."""
    text = io.StringIO()
    _Worker.failure = None
    began = time.monotonic()
    with _captured_descriptors() as programs, \
            contextlib.redirect_stdout(text), contextlib.redirect_stderr(text):
        try:
            _set_up(installation)
        except Exception as exc:
            _Worker.failure = exc
        from_programs = programs()
    _add_to_record((early + from_programs + text.getvalue()).splitlines() + _runtime_said())
    return time.monotonic() - began


def _runtime_said() -> list[str]:
    """What the runtime warned as it started in this process (kept by the package),
    taken once."""
    import brennic_computer
    said = list(brennic_computer._runtime_said)
    brennic_computer._runtime_said.clear()
    return said


def _add_to_record(lines: list[str]) -> None:
    """The worker's record, whole, goes to the caller with the next job's outcome."""
    _Worker.printed += lines
    _Worker.record = {"name": _worker_name(), "started": _Worker.started or time.time(),
                      "printed": list(_Worker.printed)}


def _worker_name() -> str:
    return f"{socket.gethostname()}:{os.getpid()}"


def _make_worker_folder(temp_root: str | None) -> None:
    _programs.hold()
    root = temp_root or tempfile.gettempdir()
    _sweep(root)
    folder = os.path.join(root, f"{WORKER_PREFIX}{os.getpid()}")
    os.makedirs(folder, exist_ok=True)
    # Locked before it gets its name, so that a sweep never sees it unlocked. Windows
    # renames no open file; there a sweep cannot remove an open one either.
    alive = os.path.join(folder, ALIVE)
    staging = alive if sys.platform == "win32" else f"{alive}.{os.getpid()}"
    lock = open(staging, "w")
    _lock(lock, wait=True)
    lock.write(_identity(os.getpid()))
    lock.flush()
    if staging != alive:
        os.replace(staging, alive)
    _Worker.folder, _Worker.lock = folder, lock
    tempfile.tempdir = folder


def _lock(file: IO[str], wait: bool) -> bool:
    """Locks a worker's liveness file, for as long as it stays open: whether it could."""
    try:
        if sys.platform == "win32":
            # Windows locks byte ranges, and any range may lie past the end of a file.
            file.seek(0)
            msvcrt.locking(file.fileno(), msvcrt.LK_LOCK if wait else msvcrt.LK_NBLCK, 1)
        else:
            fcntl.flock(file, fcntl.LOCK_EX | (0 if wait else fcntl.LOCK_NB))
    except OSError:
        return False
    return True


def _boot_id() -> str | None:
    try:
        with open("/proc/sys/kernel/random/boot_id") as f:
            return f.read().strip() or None
    except OSError:
        return None


def _process(pid: int) -> tuple[str, int] | None:
    """The start time (clock ticks since boot) and process group of the process with
    that pid, or None when there is none (or no /proc to ask)."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            fields = f.read().rsplit(b")", 1)[1].split()
    except (OSError, IndexError):
        return None
    return fields[19].decode(), int(fields[2])  # stat's fields 22 and 5


def _identity(pid: int) -> str:
    """What tells this process from a later one given its pid: the boot and its start
    time. Empty where /proc cannot tell."""
    boot, process = _boot_id(), _process(pid)
    return f"{boot} {process[0]}\n" if boot and process else ""


def _left_behind(pid: int, identity: str) -> bool:
    """Whether the process group `pid` is what a dead worker of that identity left.
    A pid is free again once its process is gone and no group or session is called by
    it: while the worker's programs live the pid is not given to another process, so
    with nothing at that pid, a group by that id is the worker's (short of a chain this
    cannot tell: its programs all gone, the pid given to a new group leader that died
    in turn, leaving its own group, before any sweep). A process at that pid is the
    worker only with the worker's start time (dead, not yet reaped), and leads the
    group only as the worker did. Without an identity (a folder made where /proc could
    not tell, or on another boot) nothing is known to be the worker's."""
    recorded = identity.split()
    if len(recorded) != 2 or recorded[0] != _boot_id():
        return False
    process = _process(pid)
    return process is None or process == (recorded[1], pid)


def _sweep(root: str) -> None:
    """Stops what dead workers left running and removes their folders: a worker
    stopped by a timeout or killed never cleaned up after itself."""
    try:
        names = os.listdir(root)
    except OSError:
        return
    for name in names:
        pid_text = name[len(WORKER_PREFIX):]
        if not name.startswith(WORKER_PREFIX) or not pid_text.isdigit():
            continue
        folder = os.path.join(root, name)
        alive = os.path.join(folder, ALIVE)
        try:
            probe = open(alive, "r+")
        except OSError:
            continue  # being made, or not a worker's folder
        with probe:
            if not _lock(probe, wait=False) or not _still_named(probe, alive):
                continue  # its worker is alive, or released its folder meanwhile
            # On Windows the worker's job object ended its programs when it ended.
            if sys.platform != "win32" and _left_behind(int(pid_text), probe.read()):
                with contextlib.suppress(OSError):
                    os.killpg(int(pid_text), signal.SIGKILL)
        shutil.rmtree(folder, ignore_errors=True)


def _still_named(file: IO[str], path: str) -> bool:
    """Whether `path` still names the open `file`: a live worker removes its folder
    before it lets go of the lock, so a lock got on a file no longer named is one that
    worker gave up, not one a dead worker left."""
    try:
        return os.path.samestat(os.fstat(file.fileno()), os.stat(path))
    except OSError:
        return False


def _set_up(installation: Installation) -> None:
    from .. import brennic_core as core
    if _Worker.session == installation and core._validSetup_:
        return
    _Worker.session = None
    if installation.settings is not None:
        core._settingsPath_ = installation.settings
    if installation.data_sources is not None:
        core._dataSourcesPath_ = installation.data_sources
    module = getattr(core.BrennicModule, str(installation.module))
    if core.setup_brennic_computer(installation.directory, module) is not True:
        raise OSError(f"the installation {installation.directory!r} is not valid")
    _Worker.session = installation


@contextlib.contextmanager
def _captured_descriptors() -> Iterator[Callable[[], str]]:
    """Sends what the solver programs write on the worker's stdout and stderr to a
    file instead of the caller's terminal; yields a reader of that text."""
    sys.stdout.flush()
    sys.stderr.flush()
    saved = [os.dup(1), os.dup(2)]
    sink = tempfile.TemporaryFile()
    try:
        os.dup2(sink.fileno(), 1)
        os.dup2(sink.fileno(), 2)

        def read() -> str:
            sink.seek(0)
            return sink.read().decode("utf-8", "replace")
        yield read
    finally:
        os.dup2(saved[0], 1)
        os.dup2(saved[1], 2)
        for fd in saved:
            os.close(fd)
        sink.close()


def _snapshot(folder: str) -> dict[str, tuple[int, int]]:
    found = {}
    with contextlib.suppress(OSError):
        for entry in os.scandir(folder):
            if entry.is_file():
                st = entry.stat()
                found[entry.name] = (st.st_size, st.st_mtime_ns)
    return found


def _companions(model: str) -> tuple[str, str]:
    """The deck and thf file that `solve` takes beside a model: the model's name with
    ".fre", else "conception.fre"; the first ".thf" file of the folder's listing."""
    folder = os.path.dirname(model)
    deck = deck_of(model)
    thf = ""
    with contextlib.suppress(OSError):
        for name in os.listdir(folder):
            path = os.path.join(folder, name)
            if name.lower().endswith(".thf") and os.path.isfile(path):
                thf = path
                break
    return deck, thf


def _sha256(path: str) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def _fingerprint(path: str) -> dict[str, Any] | None:
    """Size, modification time and hash of a file, as it is solved (for reruns)."""
    try:
        st = os.stat(path)
        sha256 = _sha256(path)
    except OSError:
        return None
    return {"size": st.st_size, "mtime_ns": st.st_mtime_ns, "sha256": sha256}


def _companion_prints(model: str, solver: str) -> dict[str, Any]:
    """The fingerprints of what a solve read beside its model: the deck (PipeStress
    only) and the thf file, each with its path, None where there was none."""
    deck, thf = _companions(model)
    prints: dict[str, Any] = {}
    for key, path in (("deck", deck if solver == "PipeStress" else ""), ("thf", thf)):
        found = _fingerprint(path) if path else None
        prints[key] = None if found is None else dict(found, path=os.path.abspath(path))
    return prints


def _pack(model: str, solver: str) -> dict[str, Any]:
    """A model with its deck and thf file as data, for a worker that shares no disk."""
    if not os.path.exists(model):
        return {"name": os.path.basename(model), "files": None, "fingerprint": None}
    files = {}
    deck, thf = _companions(model)
    st = os.stat(model)
    for path in (model, deck, thf):
        if path and os.path.isfile(path):
            files[os.path.basename(path)] = Path(path).read_bytes()
    data = files.get(os.path.basename(model))
    fingerprint = None
    if data is not None:
        fingerprint = {"size": st.st_size, "mtime_ns": st.st_mtime_ns,
                       "sha256": hashlib.sha256(data).hexdigest()}
        for key, path in (("deck", deck if solver == "PipeStress" else ""), ("thf", thf)):
            found = files.get(os.path.basename(path)) if path else None
            fingerprint[key] = None if found is None else {
                "size": len(found), "mtime_ns": os.stat(path).st_mtime_ns,
                "sha256": hashlib.sha256(found).hexdigest(), "path": os.path.abspath(path)}
    return {"name": os.path.basename(model), "files": files, "fingerprint": fingerprint}


def _unpack(payload: dict[str, Any], folder: str) -> str:
    os.makedirs(folder)
    if payload["files"] is not None:
        for name, data in payload["files"].items():
            Path(folder, name).write_bytes(data)
    return os.path.join(folder, payload["name"])


def _run_job(job: dict[str, Any]) -> dict[str, Any]:
    """One job in a worker process: set up (once), solve, collect, dispose."""
    _init_worker(job.get("temp_root"))
    started, wall = time.monotonic(), time.time()
    outcome: dict[str, Any] = {"worker": _worker_name(), "outputs": {}, "printed": [],
                               "error": "", "started": wall}
    wanted = None
    if job.get("topic"):
        from distributed import get_worker
        from .tls import mend_ssl
        mend_ssl()  # a worker started without the preload: from its first job on
        this = get_worker()
        this.log_event(job["topic"], {"index": job["index"], "worker": this.address})
        # The worker a failed set-up leaves out: its nanny's address outlives it.
        outcome["address"], outcome["nanny"] = this.address, this.nanny
        wanted = _WhileWanted(this)
    staging = None
    out = io.StringIO()
    # What a study's function writes on either stream is what it printed.
    err = out if job.get("func") else io.StringIO()
    watchdog = _Watchdog(None)
    try:
        if not _ready(job["installation"]):
            # Started only when there is a set-up to guard: most jobs find the session ready.
            guard = _Watchdog(job.get("timeout"), setting_up=True)
            try:
                seconds = _quiet_set_up(job["installation"])
            finally:
                guard.cancel()
            if wanted is not None:  # a Dask worker, whose log says when its session is made
                _log_set_up(f"for job {job['index']}", job["installation"], seconds)
        # The time limit is the model's, as on the local engine, whose workers set up
        # before they take a job: a worker slow to set its session up (its first job, a
        # loaded machine) would otherwise pass the time it took as the model's timeout.
        watchdog = _Watchdog(job.get("timeout"))
        with _captured_descriptors() as programs, \
                contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            if not _ready(job["installation"]):
                failure = _Worker.failure or OSError("the session is not set up")
                outcome.update(status="failed", error=SETUP_FAILED + _describe(failure))
            elif job.get("func"):
                _map(job, outcome, watchdog)
            else:
                model = job["model"]
                if job.get("payload") is None:
                    outcome["fingerprint"] = _fingerprint(model)
                else:
                    outcome["fingerprint"] = job["payload"]["fingerprint"]
                    staging = os.path.join(str(_Worker.folder), f"job-{job['index']}")
                    shutil.rmtree(staging, ignore_errors=True)
                    model = _unpack(job["payload"], staging)
                _solve(model, job, outcome, out)
                if job.get("payload") is None and outcome["fingerprint"] is not None:
                    # Taken after the solve: an in-place solve may write the deck it reads.
                    outcome["fingerprint"].update(_companion_prints(model, job.get("solver", "")))
            solver_output = programs()
    finally:
        watchdog.cancel()
        if wanted is not None:
            wanted.cancel()
        if staging:
            shutil.rmtree(staging, ignore_errors=True)
    if watchdog.expired:
        outcome.update(status="timeout", error=f"timed out after {job['timeout']} s", outputs={},
                       value=None, traceback="")
    printed = out.getvalue().splitlines()
    if job.get("func"):  # what the solver programs it ran wrote is the function's printing
        printed += solver_output.splitlines()
    # The bridge announces each assembly it loads, once per process, whichever job
    # (the first of each solver) makes it load: the worker's lines, not the job's.
    loading = [line for line in printed if line.endswith(LOADED)]
    if loading:
        _add_to_record(loading)
        printed = [line for line in printed if not line.endswith(LOADED)]
    outcome["printed"] = printed
    if _Worker.record is not None:
        outcome["setup"], _Worker.record = _Worker.record, None
    reported = "" if err is out else err.getvalue().strip()
    if not outcome["error"]:
        outcome["error"] = reported or (solver_output.strip()
                                        if outcome["status"] == "no solution" else "")
    if outcome["status"] == "no solution" and not outcome["error"]:
        # The module tells no more than that no solution came (not the program's exit
        # status); what the run left is known.
        wrote = sorted(outcome["outputs"])
        outcome["error"] = ("the solver printed nothing and "
                            + (f"wrote only {', '.join(wrote)}" if wrote else "wrote no result file"))
    outcome["seconds"] = time.monotonic() - started
    outcome["ended"] = time.time()
    return outcome


def _log_set_up(occasion: str, installation: Installation, seconds: float) -> None:
    if _Worker.failure is None:
        log.info("set the session up %s in %.1f s (installation %s, module %s)",
                 occasion, seconds, installation.directory, installation.module)
    else:
        log.warning("could not set the session up %s: %s", occasion, _describe(_Worker.failure))


def _ready(installation: Installation) -> bool:
    from .. import brennic_core as core
    return _Worker.session == installation and bool(core._validSetup_)


def _solve(model: str, job: dict[str, Any], outcome: dict[str, Any], printed: io.StringIO) -> None:
    from .. import brennic_core as core
    sandbox = job["sandbox"]
    folder = os.path.dirname(model)
    before = {} if sandbox else _snapshot(folder)
    inputs = {os.path.basename(p) for p in (model, *_companions(model)) if p and os.path.exists(p)}
    core._tempDirectory_ = None  # so that a sandbox made by this solve is recognised
    try:
        try:
            solution = core.solve(model, job["solver"], sandbox)
        except Exception as exc:
            outcome.update(status="failed", error=_describe(exc))
            return
        if solution is not None:
            outcome["status"] = "solved"
            if job.get("collect_func"):
                _collect(job, outcome, solution,
                         str(core._tempDirectory_) if sandbox else (folder or os.getcwd()))
        else:
            refusal = next((line for line in printed.getvalue().splitlines() if line in REFUSALS), None)
            outcome["status"] = "failed" if refusal else "no solution"
            outcome["error"] = refusal or ""
        solve_folder = core._tempDirectory_ if sandbox else folder
        if job["collect"] and solve_folder and os.path.isdir(solve_folder):
            for name, stamp in sorted(_snapshot(solve_folder).items()):
                if sandbox and name in inputs:
                    continue
                if not sandbox and before.get(name) == stamp:
                    continue
                outcome["outputs"][name] = Path(solve_folder, name).read_bytes()
    finally:
        core.disposeSolution()


def _call(outcome: dict[str, Any], call: Callable[[], Any]) -> None:
    """Runs the caller's function; what it returns becomes the job's value (JSON text),
    what it raises the job's error, with its traceback."""
    try:
        value = call()
    except (Exception, SystemExit) as exc:
        outcome.update(status="failed", error=_describe(exc), value=None,
                       traceback=traceback.format_exc())
        return
    text, problem = value_problem(value)
    if problem is not None:
        outcome.update(status="failed", error=problem, value=None)
    else:
        outcome["value"] = text


def _collect(job: dict[str, Any], outcome: dict[str, Any], solution: Any, folder: str) -> None:
    collect = functions.load(job["collect_func"])
    _call(outcome, lambda: collect(solution, folder))


def _map(job: dict[str, Any], outcome: dict[str, Any], watchdog: _Watchdog) -> None:
    """A study's job: the function on its case, in an empty working folder of its own
    (its current folder, holding the study's input files); what it leaves there are
    the job's outputs, and a solution it leaves held is disposed after it."""
    from .. import brennic_core as core
    folder = os.path.join(str(_Worker.folder), f"case-{job['index']}")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    placed = {}
    for name, source in job["inputs"].items():
        target = os.path.join(folder, name)
        if isinstance(source, bytes):
            Path(target).write_bytes(source)
        else:
            shutil.copy2(source, target)
        st = os.stat(target)
        placed[name] = (st.st_size, st.st_mtime_ns)
    here = os.getcwd()
    try:
        try:
            func = functions.load(job["func"])
        except Exception as exc:
            outcome.update(status="failed", error=f"the worker could not load {job['func']['name']}: "
                           f"{_describe(exc)}", traceback=traceback.format_exc())
            return
        os.chdir(folder)
        outcome["status"] = "solved"
        try:
            with watchdog.interruptible():
                _call(outcome, lambda: func(job["case"]))
        except _Expired:
            outcome.update(status="timeout", value=None)  # its error is said with the others
    finally:
        os.chdir(here)
        try:
            core.disposeSolution()
        except Exception as exc:
            if outcome.get("status") == "solved":
                outcome.update(status="failed", value=None,
                               error=f"disposing the solution the function left: {_describe(exc)}")
    try:
        outcome["outputs"] = _left_in(folder, placed)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def _left_in(folder: str, placed: dict[str, tuple[int, int]]) -> dict[str, bytes]:
    """The files below a job's working folder, by their path in it ("/" between
    folders), but for the input files it was given and left as they were. Links are
    not followed: what a job leaves is its own files."""
    found: dict[str, bytes] = {}
    for top, dirs, files in os.walk(folder):
        dirs.sort()
        relative = os.path.relpath(top, folder)
        for name in sorted(files):
            path = os.path.join(top, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            key = name if relative == "." else f"{relative.replace(os.sep, '/')}/{name}"
            st = os.stat(path)
            if placed.get(key) == (st.st_size, st.st_mtime_ns):
                continue
            found[key] = Path(path).read_bytes()
    return found


class _Expired(BaseException):
    """Raised in a study's function when its job's time is up: not an Exception, so
    that the function's own handlers let it through."""


# After a timeout, how long a job may take to come back once its programs are stopped.
GRACE = 10.0


class _Watchdog:
    """A job's time limit where no pool enforces one (Dask): when it runs out, the
    programs the worker started are stopped, so that the run ends and the job comes
    back as "timeout"; a worker that still does not come back is ended itself (its
    nanny replaces it)."""

    def __init__(self, seconds: float | None, *, setting_up: bool = False) -> None:
        self.expired = False
        self.timers = []
        self.lock = threading.Lock()
        self.thread: int | None = None  # the thread running the caller's function, while it does
        if seconds is not None:
            # While the worker sets its session up nothing is the model's yet: no
            # timeout, only the way out of a set-up that never comes back.
            self.timers = [threading.Timer(seconds + GRACE, self._end_worker)]
            if not setting_up:
                self.timers.append(threading.Timer(seconds, self._expire))
            for timer in self.timers:
                timer.daemon = True
                timer.start()

    def _expire(self) -> None:
        self.expired = True
        _stop_programs()
        with self.lock:
            if self.thread is not None:
                # A study's function that spins in Python code stops at its next
                # instruction (one that waits in a call comes back to its worker's end).
                ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(self.thread),
                                                           ctypes.py_object(_Expired))

    @contextlib.contextmanager
    def interruptible(self) -> Iterator[None]:
        """While the caller's function runs on this thread: the time limit may stop it.
        An interrupt it sets is raised inside this block, never after it."""
        with self.lock:
            self.thread = threading.get_ident()
        try:
            yield
        finally:
            with self.lock:
                self.thread = None

    @staticmethod
    def _end_worker() -> None:
        _stop_programs()
        os._exit(70)

    def cancel(self) -> None:
        for timer in self.timers:
            timer.cancel()


def _stop_programs() -> int:
    """Stops every program this worker started, at any depth, and not the worker: the
    module's own code, over the worker's process group (POSIX) or job object (Windows)
    that its programs were started in. Returns how many were stopped."""
    return _programs.stop()


def _release_worker() -> None:
    """Ends a Dask worker's part in a campaign: its folder goes (the next job makes a
    new one), and so does what dead workers on its machine left behind."""
    folder, lock = _Worker.folder, _Worker.lock
    _Worker.folder = _Worker.lock = None
    if folder is not None:
        tempfile.tempdir = None
        # Removed while still locked: a sweep by a worker beside it that opened the lock
        # file before gets the lock only once it names nothing, and leaves this process
        # alone (unlocked first, its folder would pass for a dead worker's). Windows
        # removes no open file: there the lock goes first, and a sweep kills nothing.
        if sys.platform == "win32":
            lock.close()
        shutil.rmtree(folder, ignore_errors=True)
        lock.close()
    _sweep(tempfile.gettempdir())


class _WhileWanted:
    """Stops the programs of a Dask job that nobody waits for any more: its client went
    away (the scheduler then cancels its tasks), or this worker lost its scheduler and
    closes. Python cannot stop the job's thread; without its programs the solve ends."""

    EVERY = 1.0  # seconds between looks
    LIVE = ("running", "paused", "closing_gracefully")

    def __init__(self, worker: Any) -> None:
        try:
            key = worker.get_current_task()
        except KeyError:  # not on one of the worker's task threads
            key = None
        self.worker, self.key = worker, key
        self.done = threading.Event()
        threading.Thread(target=self._watch, daemon=True, name="brennic-while-wanted").start()

    def _wanted(self) -> bool:
        if getattr(self.worker.status, "name", "running") not in self.LIVE:
            return False
        task = self.worker.state.tasks.get(self.key) if self.key is not None else None
        return self.key is None or (task is not None and task.state != "cancelled")

    def _watch(self) -> None:
        while not self.done.wait(self.EVERY):
            try:
                wanted = self._wanted()
            except Exception:  # the worker's state changed under us: look again
                continue
            if not wanted:
                _stop_programs()
                return

    def cancel(self) -> None:
        self.done.set()
