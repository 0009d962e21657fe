"""The first code of a local worker process, run by path (runpy) as the pool's
initializer, so that nothing of this package is imported before it: what importing
it prints would reach the process's standard error, which is the caller's terminal.
That text, what the runtime says as it starts (kept by the package) and what the
set-up prints become the worker's record in the journal instead.

Globals given by the caller: TEMP_ROOT (str or None), INSTALLATION (a dict of
Installation's fields)."""
import contextlib
import io
import os
import signal
import sys
import tempfile
import time

_started = time.time()
# Ctrl-C at the terminal reaches the whole process group: the caller stops the workers
# once its journal is written, and a job cut short by a worker of its own is not a failure.
signal.signal(signal.SIGINT, signal.SIG_IGN)
_text = io.StringIO()
sys.stdout.flush()
sys.stderr.flush()
_saved = [os.dup(1), os.dup(2)]
with tempfile.TemporaryFile() as _sink:
    os.dup2(_sink.fileno(), 1)
    os.dup2(_sink.fileno(), 2)
    try:
        with contextlib.redirect_stdout(_text), contextlib.redirect_stderr(_text):
            from brennic_computer.batch import jobs as _jobs
            from brennic_computer.batch import worker as _worker
    finally:
        os.dup2(_saved[0], 1)
        os.dup2(_saved[1], 2)
        for _fd in _saved:
            os.close(_fd)
    _sink.seek(0)
    _early = _sink.read().decode("utf-8", "replace") + _text.getvalue()

_worker._Worker.started = _started
_worker._init_worker(TEMP_ROOT, _jobs.Installation(**INSTALLATION), _early)  # type: ignore[name-defined]  # noqa: F821
