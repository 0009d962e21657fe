"""Sets a Dask worker's session up as the worker starts, so that its first job finds it
ready:

    dask worker ADDRESS --nthreads 1 ... --preload brennic_computer.batch.preload \\
        --installation DIR [--module NAME] [--settings FILE] [--data-sources FILE]

A worker ends when it loses its scheduler, and its service manager starts it again:
set up here, its session is made before it joins (while the scheduler may still be
away), not by the first job that comes. The options are those of the campaigns the worker serves, as they
give them; a job whose campaign names another installation sets its session up again,
as it does without this preload. A set-up that fails here leaves the worker up and
says why in its log; the job that comes tries again, fails as it would have, and the
worker is left out of the campaign."""
from __future__ import annotations

import asyncio
import logging
from typing import Any

import click

from .jobs import MODULES, Installation
from .tls import mend_ssl
from .worker import _init_worker, _log_set_up, _quiet_set_up

log = logging.getLogger("brennic_computer.batch")


def _log_beside_dask() -> None:
    """The worker's own lines about its session go where Dask's lines go (the
    worker's log), at INFO as Dask's do."""
    if not log.handlers:
        for handler in logging.getLogger("distributed").handlers:
            log.addHandler(handler)
        log.setLevel(logging.INFO)
        log.propagate = False


@click.command()
@click.option("--installation", required=True, metavar="DIR", help="installation directory")
@click.option("--module", default="Pelorin", show_default=True, type=click.Choice(MODULES),
              help="which module's session")
@click.option("--settings", metavar="FILE", help="settings file (Pelorin.settings)")
@click.option("--data-sources", metavar="FILE", help="data-sources file (DataSources.settings)")
async def dask_setup(worker: Any, installation: str, module: str, settings: str | None,
                     data_sources: str | None) -> None:
    mend_ssl()
    _log_beside_dask()
    chosen = Installation(installation, module, settings, data_sources)
    # On the thread the jobs run on, as a job's own set-up would; the worker joins its
    # scheduler once the session is made (or has failed).
    seconds = await asyncio.get_running_loop().run_in_executor(worker.executors["default"], _set_up, chosen)
    _log_set_up("as the worker started", chosen, seconds)


def _set_up(installation: Installation) -> float:
    _init_worker(None)
    return _quiet_set_up(installation)
