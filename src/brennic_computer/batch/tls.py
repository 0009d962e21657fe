"""Keeps one lost TLS peer from closing a Dask process's other TLS connections.

Python's ssl module reads and writes without emptying OpenSSL's error queue first
(OpenSSL asks for it to be empty, as SSL_get_error reads it), and it leaves in that
queue the system error it raises when a peer has gone (a reset, a broken pipe):
newer OpenSSL (3.2 on) records such errors there. The next read of any other
connection of the same thread that finds nothing to read then fails with that error
instead of "would block", and the event loop closes that healthy connection as if its
peer had gone, at both ends, saying nothing. A Dask process runs every connection on
one thread, so a worker or a client lost takes a scheduler's connections to other
workers with it, and a campaign sees them die.

Emptying the thread's queue before each operation is what OpenSSL asks of its
callers. It is done here, once per process: by the caller as it connects, by a
campaign's worker (its preload, its first job), and by the scheduler through its
preload:

    dask scheduler --preload brennic_computer.batch.tls ...
"""
from __future__ import annotations

import ctypes
import functools
import glob
import os
import ssl
import sys
import threading
from typing import Any, Callable

# The operations that may end in SSL_get_error, of both kinds of TLS connection.
_OPERATIONS = {ssl.SSLSocket: ("read", "write", "send", "do_handshake", "unwrap"),
               ssl.SSLObject: ("read", "write", "do_handshake", "unwrap")}
_lock = threading.Lock()
_mended = False


def _clearer() -> Callable[[], None] | None:
    """ERR_clear_error of the OpenSSL the ssl module uses (looked up through that
    module's own library, whose dependencies it is among), or None."""
    try:
        import _ssl
    except ImportError:
        return None
    where = getattr(_ssl, "__file__", None)  # None: linked into Python itself
    # Windows looks a name up in the library itself only: OpenSSL's lies beside it.
    names = [where] + (sorted(glob.glob(os.path.join(os.path.dirname(where), "libcrypto*.dll")))
                       if where and sys.platform == "win32" else [])
    for name in names:
        try:
            function = ctypes.CDLL(name).ERR_clear_error
        except (OSError, AttributeError, TypeError):
            continue
        function.argtypes, function.restype = [], None
        clear: Callable[[], None] = function
        return clear
    return None


def _emptied_first(operation: Callable[..., Any], clear: Callable[[], None]) -> Callable[..., Any]:
    @functools.wraps(operation)
    def run(self: Any, *args: Any, **kwargs: Any) -> Any:
        clear()
        return operation(self, *args, **kwargs)
    run.__brennic_mended__ = True  # type: ignore[attr-defined]
    return run


def mend_ssl() -> bool:
    """Makes every TLS operation of this process start with OpenSSL's error queue of
    its thread empty. Idempotent; False where OpenSSL's function cannot be found."""
    global _mended
    with _lock:
        if _mended:
            return True
        clear = _clearer()
        if clear is None:
            return False
        for kind, names in _OPERATIONS.items():
            for name in names:
                operation = getattr(kind, name)
                if not getattr(operation, "__brennic_mended__", False):
                    setattr(kind, name, _emptied_first(operation, clear))
        _mended = True
        return True


def dask_setup(server: Any) -> None:
    """The preload's entry point, for a scheduler (or any Dask server)."""
    mend_ssl()
