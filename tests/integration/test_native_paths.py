"""The native file paths cannot be told apart from the Python they stand in for.

Each case runs twice on identical fresh trees: once as the module is, and once with
its `os` and `shutil` globals replaced by forwarding proxies, which takes every
native path out of play. Both runs must agree on the result, the exception, the
printed lines, the audit events and the files left on disk.
"""
import collections
import hashlib
import os
import pathlib
import shutil
import stat
import subprocess
import sys
import time
import types

import pytest

pytestmark = pytest.mark.skipif(sys.platform != "linux", reason="native paths are Linux-only")

_recording = None   # list while a run is recorded
_on_event = None    # optional action a case takes when an event is raised


_heard_in_shutil = 0  # events of the current run raised from shutil's own code


def _hook(name, args):
    global _heard_in_shutil
    if _recording is not None and name.startswith(("os.", "shutil.", "open")):
        _recording.append((name, args))
        frame = sys._getframe(1)
        while frame is not None and frame.f_code.co_filename != shutil.__file__:
            frame = frame.f_back
        _heard_in_shutil += frame is not None
        if _on_event is not None:
            _on_event(name, args)


# A hook, once added, stays for the life of the process. A copy with no hook to
# hear its events takes another way through the native path, so that way is run in
# a fresh interpreter that imports this file with the hook left out.
_HOOKED = not os.environ.get("BRC_TEST_WITHOUT_AUDIT_HOOK")
if _HOOKED:
    sys.addaudithook(_hook)


class Forward:
    """Forwards every attribute to a module and counts the look-ups."""

    def __init__(self, target):
        self.__dict__["_target"] = target
        self.__dict__["uses"] = 0

    def __getattr__(self, name):
        self.__dict__["uses"] += 1
        return getattr(self._target, name)


# ---------------------------------------------------------------- trees

# Files are read during a copy; with relatime, an atime ahead of ctime stays put.
ATIME_NS = (int(time.time()) + 3600) * 10**9 + 7
MTIME_NS = (int(time.time()) - 3600) * 10**9 - 5


def build(root, layout, outside):
    """Makes `layout` (relative name -> kind) under `root`, with fixed times."""
    root.mkdir(parents=True)
    for name, kind in layout.items():
        path = os.path.join(os.fsencode(root), name if isinstance(name, bytes) else os.fsencode(name))
        if kind == "dir":
            os.makedirs(path, exist_ok=True)
        elif kind == "fifo":
            os.makedirs(os.path.dirname(path), exist_ok=True)
            os.mkfifo(path)
        elif kind.startswith("link:"):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            os.symlink(kind[5:].replace("{outside}", str(outside)), path)
        else:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            data = kind.encode() if not kind.startswith("big:") else (bytes(range(251)) * (int(kind[4:]) // 251 + 1))[:int(kind[4:])]
            with open(path, "wb") as f:
                f.write(data)
            if name in (b"run.sh", "run.sh"):
                os.chmod(path, 0o750)
            elif isinstance(name, str) and name.endswith(".ro"):
                os.chmod(path, 0o440)
            if isinstance(name, str) and name.endswith(".x"):
                os.setxattr(path, "user.origin", b"test")
    for dirpath, dirnames, filenames in os.walk(os.fsencode(root), topdown=False):
        for name in filenames + dirnames:
            os.utime(os.path.join(dirpath, name), ns=(ATIME_NS, MTIME_NS),
                     follow_symlinks=False)
    os.utime(root, ns=(ATIME_NS, MTIME_NS))


def snapshot(root, times=True):
    """Names, kinds, bytes, modes, times and attributes of everything under root.

    A removal changes the times of the folders it empties as it goes, so its
    outcomes are compared without them."""
    if not os.path.lexists(root):
        return None
    out = {}
    root = os.fsencode(root)
    for dirpath, dirnames, filenames in os.walk(root):
        for name in sorted(dirnames + filenames):
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            item = [stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode)]
            if times:
                item.append(st.st_mtime_ns)
            if stat.S_ISREG(st.st_mode):
                item += [st.st_atime_ns if times else None, hashlib.sha1(open(path, "rb").read()).hexdigest(),
                         sorted((a, os.getxattr(path, a)) for a in os.listxattr(path))]
            elif stat.S_ISLNK(st.st_mode):
                item.append(os.readlink(path))
            out[os.path.relpath(path, root)] = item
    return out


def normalise(value, roots):
    if isinstance(value, os.DirEntry):
        return ("DirEntry", normalise(value.path, roots))
    if isinstance(value, os.PathLike):
        return ("PathLike", normalise(os.fspath(value), roots))
    if isinstance(value, str):
        for real, label in roots:
            value = value.replace(real, label)
        return value
    if isinstance(value, bytes):
        for real, label in roots:
            value = value.replace(os.fsencode(real), os.fsencode(label))
        return value
    if isinstance(value, tuple):
        return tuple(normalise(v, roots) for v in value)
    return value


def events(recorded, roots):
    out = []
    for name, args in recorded:
        args = list(normalise(args, roots))
        # Descriptor numbers may differ between the routes.
        if name in ("os.scandir", "os.listdir") and args and isinstance(args[0], int):
            args[0] = "fd"
        if name in ("os.remove", "os.rmdir") and args[1] != -1:
            args[1] = "fd"
        out.append((name, tuple(args)))
    return out


def error_of(exc):
    if exc is None:
        return None
    return (type(exc), getattr(exc, "errno", None), getattr(exc, "strerror", None),
            str(getattr(exc, "filename", None)), str(exc))


def run(brc, route, operation, on_event=None):
    """Runs operation() while recording; route 'plain' puts proxies in place first.

    After a run, `standard_walk_ran()` says whether shutil's own code raised any of
    its events, that is, whether the native path handed over to the plain one."""
    global _recording, _on_event, _heard_in_shutil
    _heard_in_shutil = 0
    proxies = {}
    if route == "plain":
        proxies = {"os": Forward(brc.os), "shutil": Forward(brc.shutil)}
        saved = {name: getattr(brc, name) for name in proxies}
        for name, proxy in proxies.items():
            setattr(brc, name, proxy)
    result = exc = None
    _recording, _on_event = [], on_event
    try:
        result = operation()
    except Exception as e:   # noqa: BLE001 - the exception itself is compared
        exc = e
    finally:
        recorded, _recording, _on_event = _recording, None, None
        for name in proxies:
            setattr(brc, name, saved[name])
    if proxies:
        assert sum(p.uses for p in proxies.values()) > 0, "the plain route did not run"
    return result, exc, recorded


def standard_walk_ran():
    return _heard_in_shutil > 0


def compare(native, plain, roots_native, roots_plain, ordered=False):
    """`ordered`: the events come in the same order too (both trees list alike)."""
    (result_n, exc_n, ev_n), (result_p, exc_p, ev_p) = native, plain
    assert normalise(result_n, roots_native) == normalise(result_p, roots_plain)
    assert error_of(normalise_exc(exc_n, roots_native)) == error_of(normalise_exc(exc_p, roots_plain))
    ev_n, ev_p = events(ev_n, roots_native), events(ev_p, roots_plain)
    assert ev_n[:1] == ev_p[:1], "the operation's own event comes first"
    if ordered:
        assert ev_n == ev_p
    assert collections.Counter(ev_n[1:]) == collections.Counter(ev_p[1:])
    return ev_n


def normalise_exc(exc, roots):
    if exc is None or not isinstance(exc, OSError):
        return exc
    if exc.errno is None and exc.filename is None:
        return exc
    copy = type(exc)(exc.errno, exc.strerror, normalise(exc.filename, roots))
    return copy


# ---------------------------------------------------------------- find_first_file

FIND_TREES = {
    "casing": {"İ.KYREL": "a", "ẞ.THF": "b", "plain.txt": "c"},
    "undecodable": {b"\xff\xfe.kyrel": "a", "b.txt": "b"},
    "link to file": {"target.bin": "t", "l.kyrel": "link:target.bin"},
    "link to folder": {"sub/f": "x", "l.kyrel": "link:sub"},
    "dangling link": {"l.kyrel": "link:nowhere"},
    "fifo": {"p.kyrel": "fifo"},
    "folder named like a file": {"x.kyrel/inner": "y", "y.txt": "z"},
    "many": {**{f"f{i:05d}.txt": "" for i in range(3000)}, "last.kyrel": "k"},
    "empty": {},
}


@pytest.mark.parametrize("tree,directory,ext,expected", [
    ("casing", "str", ".kyrel", "İ.KYREL"),
    ("casing", "str", "i̇.kyrel", "İ.KYREL"),
    ("casing", "str", ".thf", "ẞ.THF"),
    ("casing", "str", "ß.thf", "ẞ.THF"),
    ("casing", "str", ".KYREL", ""),
    ("casing", "str", "", None),
    ("undecodable", "str", ".kyrel", "\udcff\udcfe.kyrel"),
    ("link to file", "str", ".kyrel", "l.kyrel"),
    ("link to folder", "str", ".kyrel", ""),
    ("dangling link", "str", ".kyrel", ""),
    ("fifo", "str", ".kyrel", ""),
    ("folder named like a file", "str", ".kyrel", ""),
    ("many", "str", ".kyrel", "last.kyrel"),
    ("many", "str", ".none", ""),
    ("empty", "str", ".kyrel", ""),
    ("casing", "pathlike", ".thf", "ẞ.THF"),
    ("casing", "bytes", ".thf", None),
    ("casing", "fd", ".thf", None),
    ("casing", "str", (".x", ".thf"), "ẞ.THF"),
    ("casing", "str", 5, None),
    ("casing", "missing", ".thf", None),
    ("casing", "file", ".thf", None),
    ("casing", "empty string", ".thf", None),
])
def test_find_first_file_routes_agree(brc, tmp_path, tree, directory, ext, expected):
    outcomes, roots = [], []
    for route in ("native", "plain"):
        root = tmp_path / route / "d"
        build(root, FIND_TREES[tree], tmp_path)
        fd = None
        arg = {"str": str(root), "pathlike": root, "bytes": os.fsencode(root),
               "missing": str(root / "missing"), "file": str(root / "plain.txt"),
               "empty string": ""}.get(directory)
        if directory == "fd":
            fd = arg = os.open(root, os.O_RDONLY)
        try:
            outcomes.append(run(brc, route, lambda: brc.find_first_file(arg, ext)))
        finally:
            if fd is not None:
                os.close(fd)
        roots.append([(str(root), "<R>")])
        assert snapshot(root) is not None
    compare(*outcomes, *roots)
    if expected is not None:
        result = outcomes[0][0]
        assert result == (os.path.join(str(tmp_path / "native" / "d"), expected) if expected else "")


def test_find_first_file_keeps_the_listing_order(brc, tmp_path):
    for name in ("b.kyrel", "A.kyrel", "c.KYREL"):
        (tmp_path / name).write_text("")
    first = next(n for n in os.listdir(tmp_path) if n.lower().endswith(".kyrel"))
    assert brc.find_first_file(str(tmp_path), ".kyrel") == os.path.join(str(tmp_path), first)


# ---------------------------------------------------------------- copyDirectoryToTemp

COPY_TREES = {
    "ordinary": {"a.kyrel": "model", "run.sh": "#!/bin/sh", "notes.ro": "ro", "attr.x": "xattr",
                 "sub/deeper/f.txt": "f", "sub/g.txt": "g", "empty": "dir",
                 "İ.KYREL": "i", "ẞ.THF": "s", b"\xff.bin": "u"},
    "large file": {"big.bin": "big:3145728", "small": "s"},
    "links followed": {"data/f": "f", "to-file": "link:data/f", "to-folder": "link:data",
                       "deeper": "link:data/../data"},
    "dangling link": {"a": "a", "broken": "link:nowhere", "z/z": "z"},
    "fifo": {"a": "a", "pipe": "fifo"},
    "folder named like a file": {"x.kyrel/inner.kyrel": "i"},
    "many": {f"d{i % 50:02d}/f{i:04d}.txt": "x" * 1024 for i in range(600)},
}


@pytest.mark.parametrize("tree,directory", [
    ("ordinary", "str"), ("large file", "str"), ("links followed", "str"),
    ("dangling link", "str"), ("fifo", "str"), ("folder named like a file", "str"),
    ("many", "str"), ("ordinary", "pathlike"), ("ordinary", "bytes"),
    ("ordinary", "missing"), ("ordinary", "file"),
])
def test_copy_directory_to_temp_routes_agree(brc, tmp_path, tree, directory):
    outside = tmp_path / "outside"
    outside.mkdir(parents=True)
    (outside / "keep").write_text("keep")
    outcomes, roots, copies = [], [], []
    for route in ("native", "plain"):
        root = tmp_path / route / "src"
        build(root, COPY_TREES[tree], outside)
        arg = {"str": str(root), "pathlike": root, "bytes": os.fsencode(root),
               "missing": str(root / "missing"), "file": str(root / "a.kyrel")}[directory]
        before = snapshot(root)
        outcome = run(brc, route, lambda: brc.copyDirectoryToTemp(arg))
        outcomes.append(outcome)
        target = outcome[0] or next(
            (args[1] for name, args in outcome[2] if name == "shutil.copytree"), None)
        roots.append([(str(root), "<S>")] + ([(target, "<T>")] if target else []))
        copies.append((snapshot(target) if target else None, snapshot(root) == before))
        if outcome[0]:
            shutil.rmtree(outcome[0])
    compare(*outcomes, *roots)
    assert copies[0] == copies[1]
    assert copies[0][1], "the source is left as it was"
    if tree in ("ordinary", "many") and directory == "str":
        # The copy keeps what copy2 keeps: bytes, modes, times in ns, attributes.
        assert copies[0][0] == snapshot(tmp_path / "native" / "src")
    if tree in ("dangling link", "fifo") or directory in ("missing", "file"):
        assert outcomes[0][0] == "" and copies[0][0] is None


# A target already there is merged into (dirs_exist_ok): what stands where a file
# goes is for copy2 to meet, before any of the file's steps, however the copy runs.
IN_THE_WAY = {
    "merged": {"a.kyrel": "dir", "run.sh": "old", "sub/g.txt": "link:made-through-the-link",
               "sub/deeper/f.txt": "link:../../notes.ro"},
    "fails": {"notes.ro": "fifo", "run.sh": "old"},
}


@pytest.mark.parametrize("in_the_way", list(IN_THE_WAY))
def test_copy_into_a_target_in_the_way_routes_agree(brc, tmp_path, in_the_way):
    outcomes, roots, copies = [], [], []
    saved = brc.uuid, brc.tempfile.tempdir
    try:
        for route in ("native", "plain"):
            root, temp = tmp_path / route / "src", tmp_path / route / "temp"
            build(root, COPY_TREES["ordinary"], tmp_path)
            build(temp / "fixed", IN_THE_WAY[in_the_way], tmp_path)
            brc.uuid, brc.tempfile.tempdir = types.SimpleNamespace(uuid4=lambda: "fixed"), str(temp)
            outcomes.append(run(brc, route, lambda: brc.copyDirectoryToTemp(str(root))))
            roots.append([(str(root), "<S>"), (str(temp), "<T>")])
            copies.append(snapshot(temp))
            if in_the_way == "merged":
                del copies[-1][b"fixed/a.kyrel"][2]  # the copy put a file in it just now
    finally:
        brc.uuid, brc.tempfile.tempdir = saved
    compare(*outcomes, *roots)
    assert copies[0] == copies[1]
    if in_the_way == "merged":
        assert outcomes[0][0] and os.path.isfile(os.path.join(outcomes[0][0], "a.kyrel", "a.kyrel"))
    else:
        assert outcomes[0][0] == "" and copies[0] == {}


# ---------------------------------------------------------------- disposeSolution

REMOVE_TREES = {
    "ordinary": {"a.kyrel": "a", "sub/deeper/f": "f", "sub/g": "g", "empty": "dir", "pipe": "fifo",
                 b"\xff.bin": "u", "İ.KYREL": "i"},
    "links out": {"file-out": "link:{outside}/keep", "folder-out": "link:{outside}",
                  "dangling": "link:nowhere", "sub/folder-out": "link:{outside}"},
    "many": {f"d{i % 50:02d}/f{i:04d}": "x" for i in range(600)},
    "fails half-way": {"a/1": "1", "b/locked": "x", "b/2": "2", "c/3": "3", "top": "t"},
}


def _immutable(path, on):
    return subprocess.run(["chattr", "+i" if on else "-i", os.fspath(path)],
                          capture_output=True).returncode == 0


@pytest.mark.parametrize("tree,how", [
    ("ordinary", "str"), ("links out", "str"), ("many", "str"), ("fails half-way", "str"),
    ("ordinary", "pathlike"), ("ordinary", "link to the folder"), ("ordinary", "swapped mid-way"),
])
def test_dispose_solution_routes_agree(brc, tmp_path, capsys, tree, how):
    outcomes, roots, after, printed = [], [], [], []
    for route in ("native", "plain"):
        base = tmp_path / route
        outside = base / "outside"
        outside.mkdir(parents=True)
        (outside / "keep").write_text("keep")
        root = base / "sandbox"
        build(root, REMOVE_TREES[tree], outside)
        locked = root / "b" / "locked"
        if tree == "fails half-way" and not _immutable(locked, True):
            pytest.skip("chattr +i is not available here")
        temp = str(root)
        if how == "pathlike":
            temp = root
        elif how == "link to the folder":
            temp = str(base / "link")
            os.symlink(root, temp)
        action = None
        if how == "swapped mid-way":
            # Just before the walk opens sub/deeper, a link to the outside takes its place.
            def action(name, args, root=root, outside=outside):
                if name == "open" and args[0] == "deeper":
                    os.rename(root / "sub" / "deeper", root / "moved")
                    os.symlink(os.path.join("..", "..", "outside"), root / "sub" / "deeper")
        brc._tempDirectory_ = temp
        try:
            outcomes.append(run(brc, route, brc.disposeSolution, action))
        finally:
            if tree == "fails half-way":
                _immutable(locked, False)
        # A str naming a real folder is removed natively on every supported release.
        assert not _HOOKED or standard_walk_ran() == (
            route == "plain" or how in ("pathlike", "link to the folder"))
        printed.append(capsys.readouterr().out.replace(str(base), "<B>"))
        roots.append([(str(base), "<B>")])
        after.append((snapshot(base / "sandbox", False), snapshot(outside, False)))
        assert after[-1][1] == {b"keep": after[-1][1][b"keep"]}, "nothing outside is touched"
    # The order decides what a failure leaves behind, and it is the release's own.
    compare(*outcomes, *roots, ordered=True)
    assert printed[0] == printed[1]
    assert after[0] == after[1]
    if how == "str" and tree != "fails half-way":
        assert after[0][0] is None and printed[0] == ""
    if tree == "fails half-way":
        assert printed[0].startswith("Impossible to delete temp directory : [Errno 1]")
        assert os.path.join(b"b", b"locked") in after[0][0]


def test_copy_and_removal_without_audit_hooks_routes_agree(tmp_path, fresh):
    code = f"""
        import contextlib, io, pathlib, sys, types
        sys.path[:0] = [{str(pathlib.Path(__file__).parent)!r}, {str(pathlib.Path(__file__).parent.parent)!r}]
        import test_native_paths as t
        from brennic_computer import brennic_core as brc
        base = pathlib.Path({str(tmp_path)!r})
        for i, tree in enumerate(t.COPY_TREES):
            t.test_copy_directory_to_temp_routes_agree(brc, base / f"copy{{i}}", tree, "str")
        for way in t.IN_THE_WAY:
            t.test_copy_into_a_target_in_the_way_routes_agree(brc, base / f"way-{{way}}", way)

        class Captured(io.StringIO):
            def readouterr(self):
                out = self.getvalue()
                self.seek(0)
                self.truncate()
                return types.SimpleNamespace(out=out)

        for i, tree in enumerate(t.REMOVE_TREES):
            captured = Captured()
            with contextlib.redirect_stdout(captured):
                t.test_dispose_solution_routes_agree(brc, base / f"remove{{i}}", captured, tree, "str")
        print("agreed", len(t.COPY_TREES) + len(t.REMOVE_TREES))
    """
    done = fresh(code, env={"BRC_TEST_WITHOUT_AUDIT_HOOK": "1"})
    assert done.returncode == 0, done.stderr
    assert done.stdout.split()[-2:] == ["agreed", str(len(COPY_TREES) + len(REMOVE_TREES))]


# ---------------------------------------------------------------- beyond the table

def _make_deep(root, depth):
    """root/d/d/.../d, `depth` folders below root, made relative to descriptors."""
    root.mkdir(parents=True)
    fd = os.open(root, os.O_RDONLY)
    try:
        for _ in range(depth):
            os.mkdir("d", dir_fd=fd)
            child = os.open("d", os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = child
    finally:
        os.close(fd)


def _depth_of(root):
    depth, fd = 0, os.open(root, os.O_RDONLY)
    try:
        while "d" in os.listdir(fd):
            child = os.open("d", os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd, depth = child, depth + 1
    finally:
        os.close(fd)
    return depth


@pytest.mark.parametrize("descriptors", [None, 1500])
def test_dispose_solution_of_a_very_deep_tree_routes_agree(brc, tmp_path, capsys, descriptors):
    # Deeper than the recursion limit. Up to 3.12 the walk recurses: it must end as
    # the standard one does (RecursionError at the same level, nothing removed),
    # however deep the tree (an unbounded native recursion removed it all, or
    # overflowed the C stack). From 3.13 the walk keeps a stack of its own and one
    # descriptor open per level: it removes the whole tree, or, with fewer
    # descriptors than levels, fails at the same level with nothing removed.
    import resource
    limits = resource.getrlimit(resource.RLIMIT_NOFILE)
    if descriptors is not None and (sys.version_info < (3, 13) or limits[0] < descriptors):
        pytest.skip("the descriptor limit only matters to the stacked walk")
    outcomes, printed, depths = [], [], []
    for route in ("native", "plain"):
        root = tmp_path / route / "sandbox"
        _make_deep(root, 3000)
        brc._tempDirectory_ = str(root)
        if descriptors is not None:
            resource.setrlimit(resource.RLIMIT_NOFILE, (descriptors, limits[1]))
        try:
            outcomes.append(run(brc, route, brc.disposeSolution))
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, limits)
        assert standard_walk_ran() == (route == "plain")
        printed.append(capsys.readouterr().out.replace(str(tmp_path / route), "<B>"))
        depths.append(_depth_of(root) if root.exists() else None)
        subprocess.run(["rm", "-rf", str(root)], check=True)
    compare(*outcomes, [(str(tmp_path / "native"), "<B>")], [(str(tmp_path / "plain"), "<B>")],
            ordered=True)
    assert printed[0] == printed[1]
    if sys.version_info < (3, 13):
        assert printed == ["Impossible to delete temp directory : maximum recursion depth exceeded\n"] * 2
        assert depths == [3000, 3000]
    elif descriptors is None:
        assert printed == [""] * 2 and depths == [None, None]
    else:
        assert printed[0].startswith("Impossible to delete temp directory : [Errno 24] Too many open files")
        assert depths == [3000, 3000]


def test_find_first_file_checks_a_listed_regular_file_routes_agree(brc, tmp_path):
    # The listing says "regular file", but the file cannot be stat'ed (its full
    # path is longer than the system allows): os.path.isfile is False.
    outcomes, roots = [], []
    for route in ("native", "plain"):
        folder = tmp_path / route
        while len(os.fsencode(folder)) < 4096 - 8 - 250:
            folder = folder / ("n" * 200)
        folder = folder / ("n" * (4096 - 8 - len(os.fsencode(folder)) - 1))
        folder.mkdir(parents=True)
        fd = os.open(folder, os.O_RDONLY)
        os.close(os.open("x.kyrel", os.O_CREAT | os.O_WRONLY, dir_fd=fd))
        os.close(fd)
        assert len(os.fsencode(os.path.join(folder, "x.kyrel"))) >= 4096
        outcomes.append(run(brc, route, lambda: brc.find_first_file(str(folder), ".kyrel")))
        roots.append([(str(folder), "<R>")])
    compare(*outcomes, *roots)
    assert outcomes[0][0] == ""


def test_copy_follows_changed_defaults_of_the_standard_copy_routes_agree(brc, tmp_path):
    # Whoever changes how copytree behaves (here: links copied as links) gets
    # what the standard copy then does.
    original = shutil.copytree.__defaults__
    shutil.copytree.__defaults__ = (True,) + original[1:]
    try:
        test_copy_directory_to_temp_routes_agree(brc, tmp_path, "links followed", "str")
        copied = brc.copyDirectoryToTemp(str(tmp_path / "native" / "src"))
    finally:
        shutil.copytree.__defaults__ = original
    assert os.path.islink(os.path.join(copied, "to-file"))
    shutil.rmtree(copied)
