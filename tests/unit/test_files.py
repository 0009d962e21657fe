"""The file-search rule and temporary copies of folders."""
import os
import re
import tempfile
from pathlib import Path

import pytest

UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


@pytest.mark.parametrize("entries,ext,expected", [
    (["PLANT.KYREL"], ".kyrel", "PLANT.KYREL"),
    (["plant.Kyrel"], ".kyrel", "plant.Kyrel"),
    (["plant.kyrel"], ".KYREL", ""),
    (["run.thf/"], ".thf", ""),                  # a folder with the extension is skipped
    (["run.thf/", "b.thf"], ".thf", "b.thf"),
    ([], ".kyrel", ""),
    (["plantkyrel"], "kyrel", "plantkyrel"),      # a plain suffix test, no dot needed
    (["only/", "x.txt"], "", "x.txt"),            # an empty ext matches every regular file
])
def test_find_first_file(brc, tmp_path, entries, ext, expected):
    for entry in entries:
        if entry.endswith("/"):
            (tmp_path / entry).mkdir()
        else:
            (tmp_path / entry).write_text("")
    found = brc.find_first_file(str(tmp_path), ext)
    assert found == (os.path.join(str(tmp_path), expected) if expected else "")


def test_find_first_file_follows_the_listing_order(brc, tmp_path, monkeypatch):
    for name in ("a.kyrel", "B.kyrel"):
        (tmp_path / name).write_text("")
    checked = []

    class OsDouble:
        path = os.path

        @staticmethod
        def listdir(directory):
            return ["notes.txt", "B.kyrel", "a.kyrel"]

    real_isfile = os.path.isfile
    monkeypatch.setattr(os.path, "isfile", lambda p: checked.append(p) or real_isfile(p))
    brc.os = OsDouble
    assert brc.find_first_file(str(tmp_path), ".kyrel") == os.path.join(str(tmp_path), "B.kyrel")
    assert checked == [os.path.join(str(tmp_path), "B.kyrel")]   # only suffix matches are stat'ed


@pytest.mark.parametrize("directory,error", [
    ("missing", FileNotFoundError), ("file", NotADirectoryError), (None, None), (b"bytes", None),
])
def test_find_first_file_raises_what_listdir_raises(brc, tmp_path, directory, error):
    (tmp_path / "file").write_text("")
    if isinstance(directory, str):
        directory = str(tmp_path / directory)
    if directory is None:
        # listdir(None) lists the working directory; the join of None and a name then fails
        os.chdir(tmp_path)
        with pytest.raises(TypeError):
            brc.find_first_file(directory, "")
        return
    if isinstance(directory, bytes):
        with pytest.raises(TypeError):   # bytes names cannot be lowered against a str ext
            brc.find_first_file(str(tmp_path).encode(), ".x")
        return
    with pytest.raises(error):
        brc.find_first_file(directory, ".kyrel")


def uuid_folders():
    return {p for p in os.listdir(tempfile.gettempdir()) if UUID.match(p)}


def test_copy_directory_to_temp(brc, tmp_path):
    source = tmp_path / "src"
    (source / "sub").mkdir(parents=True)
    (source / "sub" / "a.txt").write_text("a")
    (source / "b.kyrel").write_text("b")
    empty = tmp_path / "empty"
    empty.mkdir()
    copies = [brc.copyDirectoryToTemp(str(source)) for _ in range(2)] + [brc.copyDirectoryToTemp(str(empty))]
    try:
        assert len(set(copies)) == 3
        for copy in copies:
            assert os.path.dirname(copy) == tempfile.gettempdir()
            assert UUID.match(os.path.basename(copy))
        assert (Path(copies[1]) / "sub" / "a.txt").read_text() == "a"
        assert (Path(copies[0]) / "b.kyrel").read_text() == "b"
        assert os.listdir(copies[2]) == []
    finally:
        for copy in copies:
            __import__("shutil").rmtree(copy)


@pytest.mark.parametrize("what", ["missing", "file"])
def test_copy_of_a_missing_folder_or_a_file_gives_empty_string(brc, tmp_path, what):
    (tmp_path / "file").write_text("")
    before = uuid_folders()
    assert brc.copyDirectoryToTemp(str(tmp_path / what)) == ""
    assert uuid_folders() == before


def test_a_copy_that_fails_part_way_leaves_nothing_behind(brc, tmp_path):
    import shutil
    source = tmp_path / "src"
    source.mkdir()
    for name in "abc":
        (source / name).write_text(name)
    targets = []

    def failing_copy(src, dst, follow_symlinks=True):
        if os.path.basename(src) == "b":
            raise OSError("disk full")
        targets.append(dst)
        return shutil.copy2(src, dst, follow_symlinks=follow_symlinks)

    class ShutilDouble:
        rmtree = staticmethod(shutil.rmtree)

        @staticmethod
        def copytree(src, dst, dirs_exist_ok):
            return shutil.copytree(src, dst, dirs_exist_ok=dirs_exist_ok, copy_function=failing_copy)

    brc.shutil = ShutilDouble
    before = uuid_folders()
    assert brc.copyDirectoryToTemp(str(source)) == ""
    assert targets, "the copy had started"
    assert uuid_folders() == before


def test_copy_lets_non_exceptions_through(brc, tmp_path):
    class ShutilDouble:
        @staticmethod
        def copytree(src, dst, dirs_exist_ok):
            raise KeyboardInterrupt

    brc.shutil = ShutilDouble
    with pytest.raises(KeyboardInterrupt):
        brc.copyDirectoryToTemp(str(tmp_path))
