"""COM initialisation bookkeeping for the stand-in installation.

There is no COM here; the two entry points only count, per thread, how
deeply COM is initialised and log every call, so that callers can check
that a thread initialised COM and released it again.
"""

import threading

# Every call, in order: (threading.get_ident(), "CoInitialize" | "CoUninitialize").
calls = []

_state = threading.local()


def CoInitialize():
    _state.depth = init_depth() + 1
    calls.append((threading.get_ident(), "CoInitialize"))


def CoUninitialize():
    # Like the real call, an unbalanced release is not refused; the depth then
    # goes below zero, which is how a checker sees it.
    _state.depth = init_depth() - 1
    calls.append((threading.get_ident(), "CoUninitialize"))


def init_depth():
    """COM initialisation depth of the calling thread."""
    return getattr(_state, "depth", 0)


def calls_of(thread_id):
    """The calls made on one thread, by name, in order."""
    return [name for ident, name in calls if ident == thread_id]
