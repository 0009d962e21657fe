"""Which input deck a model is solved from, and the campaigns that must not run because
of it.

The module's rule: a model's deck is the ".fre" file named after it, else the one
"conception.fre" of its folder, whichever model wrote it last. Models of one folder
without decks of their own are therefore solved from one deck, and all but one of them
would be reported solved with another model's results. The rule is the application's;
a campaign that would turn it into false results is refused before any job starts.
Only PipeStress reads the deck; Aster solves from the model file."""
from __future__ import annotations

import os
from typing import Sequence

from .paths import path_key

SHARED_DECK = "conception.fre"
# Models of a folder named in the refusal; the rest are counted.
NAMED = 4
STALE = ("deck older than the model: it was changed without being saved through the "
         "module (saveKyrel writes its deck again)")


def own_deck(model: str) -> str:
    return os.path.splitext(model)[0] + ".fre"


def deck_of(model: str) -> str:
    """The deck `solve` takes beside a model: its own, else the folder's shared one."""
    deck = own_deck(model)
    return deck if os.path.exists(deck) else os.path.join(os.path.dirname(model), SHARED_DECK)


class SharedDeck(ValueError):
    """Two models of a campaign would be solved from one deck."""


def refuse_shared_decks(models: Sequence[str], solver: str, sandbox: bool) -> None:
    """Refuses a campaign in which two models would be solved from one folder's
    "conception.fre": when that file is there, or when solving in place writes it for
    the first model and the next ones find it. (In a sandbox without one, each job
    writes its own deck from its own model.)"""
    if solver != "PipeStress":
        return
    sharing: dict[str, dict[str, str]] = {}
    for model in models:
        if not os.path.exists(own_deck(model)):
            folder = os.path.dirname(model)
            sharing.setdefault(path_key(folder), {})[path_key(model)] = model
    for group in sharing.values():
        if len(group) < 2:
            continue
        folder = os.path.dirname(next(iter(group.values())))
        if sandbox and not os.path.exists(os.path.join(folder, SHARED_DECK)):
            continue
        names = sorted(os.path.basename(m) for m in group.values())
        named = ", ".join(names[:NAMED]) + (f" and {len(names) - NAMED} more" if len(names) > NAMED else "")
        where = os.path.abspath(folder)
        first = names[0]
        example = os.path.join(where, os.path.splitext(first)[0], first)
        raise SharedDeck(f"{len(names)} models in {where} would all be solved from its one {SHARED_DECK} "
                         f"({named}): keep one model per folder, since saveKyrel and writeFreFile "
                         f"write a model's deck as the {SHARED_DECK} of its folder; for instance "
                         f"saveKyrel(model, {example!r})")


def stale_deck(model: str, solver: str) -> bool:
    """Whether the model was changed after the deck it would be solved from was written."""
    if solver != "PipeStress":
        return False
    try:
        return os.stat(model).st_mtime_ns > os.stat(deck_of(model)).st_mtime_ns
    except OSError:
        return False
