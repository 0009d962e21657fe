"""Project folders, projects and studies through the real bridge.

Every change is checked by reading the project file back with a fresh host
project model, as a later script would see it.
"""
import os

import pytest

from conftest import DATA_SOURCES, GUARD_MESSAGE, INSTALL, SETTINGS

pytestmark = pytest.mark.skipif(not (INSTALL / "Extensions").exists(),
                                reason="stand-in installation not built")


def studies_on_disk(project_dir):
    """(name, module, x, y) of each study, as a fresh host project model reads them."""
    from Brennic.Pelorin.Project import ProjectViewModel
    stem = os.path.splitext(os.path.basename(project_dir))[0]
    project = ProjectViewModel(None)
    project.LoadFromFile(os.path.join(project_dir, stem + ".project"))
    return [(s.Name, str(s.Module), s.X, s.Y) for s in project.Studies]


def names_on_disk(project_dir):
    return [name for name, *_ in studies_on_disk(project_dir)]


def tree(root):
    """Every path below `root`, relative, to show that nothing else was touched."""
    return sorted(os.path.relpath(os.path.join(d, n), root)
                  for d, dirs, files in os.walk(root) for n in dirs + files)


@pytest.fixture
def project(session, tmp_path):
    path = session.addPipingProject(str(tmp_path), "Plant", "Base", 1920, 1080)
    assert path == os.path.join(str(tmp_path), "Plant")
    return path


# Project folders

def test_add_project_folder(session, tmp_path):
    directory = str(tmp_path / "not" / "yet")
    folder = session.addProjectFolder(directory, "Group")
    assert folder == os.path.join(directory, "Group") and os.path.isdir(folder)
    assert session.addProjectFolder(directory, "Group") == ""

    (tmp_path / "taken").write_text("keep")
    assert session.addProjectFolder(str(tmp_path), "taken") == ""
    assert (tmp_path / "taken").read_text() == "keep"

    absolute = str(tmp_path / "elsewhere")
    assert session.addProjectFolder(str(tmp_path / "ignored"), absolute) == absolute
    assert os.path.isdir(absolute) and not (tmp_path / "ignored").exists()


def test_add_project_folder_errors(session, tmp_path):
    (tmp_path / "file").write_text("")
    with pytest.raises(OSError):
        session.addProjectFolder(str(tmp_path / "file"), "inside")
    with pytest.raises(TypeError):
        session.addProjectFolder(None, "x")
    with pytest.raises(TypeError):
        session.addProjectFolder(str(tmp_path), 42)


@pytest.fixture
def layout(tmp_path):
    """tmp/a/b (the folder to remove, with content), its sibling tmp/a/c, and a decoy
    tmp/a/a/b that a relative path would name once the working directory is tmp/a."""
    for sub in ("a/b/deep", "a/c", "a/a/b"):
        (tmp_path / sub).mkdir(parents=True)
    (tmp_path / "a/b/deep/file.txt").write_text("x")
    (tmp_path / "a/b/Plant.project").write_text("x")
    (tmp_path / "a/c/keep.txt").write_text("x")
    return tmp_path


REMOVALS = ["removeProjectFolder", "removeProject"]


@pytest.mark.parametrize("remove", REMOVALS)
@pytest.mark.parametrize("how", ["absolute", "relative", "trailing separator", "dot-dot"])
def test_removal_deletes_the_folder_and_leaves_cwd_at_its_parent(session, layout, remove, how):
    os.chdir(layout)
    argument = {
        "absolute": str(layout / "a" / "b"),
        "relative": os.path.join("a", "b"),
        "trailing separator": os.path.join("a", "b") + os.sep,
        "dot-dot": os.path.join("a", "c", "..", "b"),
    }[how]
    assert getattr(session, remove)(argument) is None
    assert tree(layout) == ["a", "a/a", "a/a/b", "a/c", "a/c/keep.txt"]
    assert os.getcwd() == str(layout / "a")


@pytest.mark.parametrize("remove", REMOVALS)
def test_removal_leaves_files_and_missing_paths_alone(session, layout, remove):
    os.chdir(layout / "a" / "c")
    before = tree(layout)
    for argument in [str(layout / "a/c/keep.txt"), str(layout / "missing"), "keep.txt",
                     str(layout / "a") + "\0", ""]:
        assert getattr(session, remove)(argument) is None
    assert tree(layout) == before
    assert os.getcwd() == str(layout / "a" / "c")


@pytest.mark.parametrize("remove", REMOVALS)
def test_removal_never_follows_a_link_out_of_the_named_folder(session, tmp_path, remove):
    outside = tmp_path / "outside" / "deep"
    outside.mkdir(parents=True)
    (outside / "data.txt").write_text("x")
    (tmp_path / "projects").mkdir()
    link = tmp_path / "projects" / "link"
    link.symlink_to(outside, target_is_directory=True)
    before = tree(tmp_path)

    # The link itself: the deletion refuses a link, so the folder it points to stays.
    assert getattr(session, remove)(str(link)) is None
    # Through the link, "link/.." is tmp/outside on disk, but reads as tmp/projects.
    assert getattr(session, remove)(str(link) + "/..") is None
    assert tree(tmp_path) == before


@pytest.mark.parametrize("remove", REMOVALS)
def test_removal_argument_errors_reach_the_caller(session, remove):
    with pytest.raises(TypeError):
        getattr(session, remove)(None)


# Guard and load failures, for every guarded operation of this subsystem

GUARDED = [
    ("addProjectFolder", ("{tmp}", "F")),
    ("removeProjectFolder", ("{tmp}",)),
    ("addPipingProject", ("{tmp}", "P", "S", 1920, 1080)),
    ("addStructureProject", ("{tmp}", "P", "S", 1920, 1080)),
    ("removeProject", ("{tmp}",)),
    ("addPipingStudy", ("{tmp}", "S", 1920, 1080)),
    ("addStructureStudy", ("{tmp}", "S", 1920, 1080)),
    ("removeStudy", ("{tmp}", "S")),
    ("duplicateStudy", ("{tmp}", "S", "T")),
    ("addStudy", ("{tmp}", "S", 1920, 1080, None)),
]


@pytest.mark.parametrize("name, args", GUARDED, ids=[n for n, _ in GUARDED])
def test_guard_before_setup(brc, tmp_path, name, args):
    brc._validSetup_ = False
    args = [str(tmp_path) if a == "{tmp}" else a for a in args]
    cwd = os.getcwd()
    with pytest.raises(OSError) as raised:
        getattr(brc, name)(*args)
    assert str(raised.value) == GUARD_MESSAGE
    assert os.listdir(tmp_path) == [] and os.getcwd() == cwd


def test_add_project_meets_the_guard_after_making_the_folder(brc, tmp_path):
    brc._validSetup_ = False
    with pytest.raises(OSError, match="Invalid setup!"):
        brc.addProject(str(tmp_path), "Plant", "Base", 1920, 1080, None)
    assert os.listdir(tmp_path / "Plant") == []


@pytest.fixture
def no_assemblies(session, tmp_path):
    """The session pointed at an installation without assemblies, none loaded yet."""
    empty = tmp_path / "empty"
    empty.mkdir()
    session._dllPath_ = session._exePath_ = str(empty)
    session._dlls_ = []
    return session


def test_missing_project_assembly(project, no_assemblies, tmp_path):
    brc = no_assemblies
    with pytest.raises(FileNotFoundError, match="DLL 'Brennic.Pelorin.Project.dll' not found."):
        brc.addProject(str(tmp_path), "New", "Base", 1920, 1080, None)
    assert os.listdir(tmp_path / "New") == []
    assert brc.addProject(str(tmp_path), "New", "Base", 1920, 1080, None) == ""
    # The assembly is loaded before the project file is looked for.
    with pytest.raises(FileNotFoundError, match="Brennic.Pelorin.Project.dll"):
        brc.addStudy(str(tmp_path / "nowhere"), "S", 1920, 1080, None)
    with pytest.raises(FileNotFoundError, match="Brennic.Pelorin.Project.dll"):
        brc.removeStudy(project, "Base")
    with pytest.raises(FileNotFoundError, match="Brennic.Helper.dll"):
        brc.duplicateStudy(project, "Base", "Copy")
    for op, args in [("addPipingProject", (str(tmp_path), "Other", "S", 1920, 1080)),
                     ("addPipingStudy", (project, "S", 1920, 1080))]:
        with pytest.raises(FileNotFoundError, match="Brennic.SDK.dll"):
            getattr(brc, op)(*args)
    assert not (tmp_path / "Other").exists()
    assert brc._dlls_ == []


# Projects

@pytest.mark.parametrize("add, module", [("addPipingProject", "Pelorin"),
                                         ("addStructureProject", "Strovane")])
@pytest.mark.parametrize("width, height, x, y", [
    (1920, 1080, 810.0, 340.0),
    (200, 300, -50.0, -50.0),
    (1921, 1081.0, 810.5, 340.5),
])
def test_add_project(session, tmp_path, add, module, width, height, x, y):
    path = getattr(session, add)(str(tmp_path), "Plant", "First", width, height)
    assert path == os.path.join(str(tmp_path), "Plant")
    assert os.listdir(path) == ["Plant.project"]
    assert studies_on_disk(path) == [("First", module, x, y)]


def test_existing_project_path_is_refused_without_calling_the_host(session, project, tmp_path):
    before = (tmp_path / "Plant" / "Plant.project").read_bytes()
    assert session.addStructureProject(str(tmp_path), "Plant", "Other", 1920, 1080) == ""
    assert (tmp_path / "Plant" / "Plant.project").read_bytes() == before
    (tmp_path / "file").write_text("keep")
    assert session.addPipingProject(str(tmp_path), "file", "S", "not a number", 1080) == ""
    assert (tmp_path / "file").read_text() == "keep"


@pytest.mark.parametrize("study, width, height, module, error", [
    ("S", "1920", 1080, None, TypeError),     # screen size not a number
    ("S", 1920, None, None, TypeError),
    ("", 1920, 1080, None, Exception),        # the host refuses a blank study name
    (42, 1920, 1080, None, TypeError),        # the bridge finds no overload
    ("S", 1920, 1080, "Pelorin", TypeError),  # a module value that is not the host's
])
def test_add_project_failures_leave_the_folder(session, tmp_path, study, width, height, module,
                                               error):
    from Brennic.SDK import BrennicModule
    module = BrennicModule.Pelorin if module is None else module
    with pytest.raises(error):
        session.addProject(str(tmp_path), "Plant", study, width, height, module)
    assert os.listdir(tmp_path / "Plant") == []
    assert session.addProject(str(tmp_path), "Plant", "S", 1920, 1080, module) == ""


def test_add_project_with_the_own_enumeration_is_refused_by_the_host(session, tmp_path):
    with pytest.raises(TypeError):
        session.addProject(str(tmp_path), "Plant", "S", 1920, 1080, session.BrennicModule.Pelorin)


# Studies

def test_studies_through_a_project_life(session, project):
    """Each step as a fresh host project model reads the project file afterwards."""
    first = session.addPipingStudy(project, "Pipes", 1920, 1080)
    assert first.Name == "Pipes"
    assert session.addStructureStudy(project, "Frame", 1000, 800).Name == "Frame"
    assert studies_on_disk(project) == [("Base", "Pelorin", 810.0, 340.0),
                                        ("Pipes", "Pelorin", 810.0, 340.0),
                                        ("Frame", "Strovane", 350.0, 200.0)]

    assert session.addStructureStudy(project, "Pipes", 1920, 1080) is None
    assert session.addPipingStudy(project, "Base", "wide", None) is None
    assert names_on_disk(project) == ["Base", "Pipes", "Frame"]

    assert session.removeStudy(project, "Pipes") is None
    assert names_on_disk(project) == ["Base", "Frame"]
    assert session.addStructureStudy(project, "Pipes", 1920, 1080).Name == "Pipes"
    assert studies_on_disk(project)[-1] == ("Pipes", "Strovane", 810.0, 340.0)

    assert session.duplicateStudy(project, "Frame", "Frame 2") is None
    assert session.duplicateStudy(project, "Frame", "Base") is None  # taken: host's name stays
    on_disk = studies_on_disk(project)
    assert [n for n, *_ in on_disk] == ["Base", "Frame", "Frame (copy)", "Frame 2", "Pipes"]
    assert {m for n, m, *_ in on_disk if n.startswith("Frame")} == {"Strovane"}

    for name in ["Base", "Frame", "Frame (copy)", "Frame 2"]:
        assert session.removeStudy(project, name) is None
    assert session.removeStudy(project, "Pipes") is None  # the last study is kept by the host
    assert names_on_disk(project) == ["Pipes"]


def test_unknown_study_changes_nothing(session, project):
    before = open(os.path.join(project, "Plant.project"), "rb").read()
    assert session.removeStudy(project, "Nope") is None
    assert session.duplicateStudy(project, "Nope", "Copy") is None
    assert "Brennic.Helper.dll" in session._dlls_
    assert open(os.path.join(project, "Plant.project"), "rb").read() == before


def test_add_study_with_a_free_name_needs_a_numeric_screen(session, project):
    with pytest.raises(TypeError):
        session.addPipingStudy(project, "New", "1920", 1080)
    assert names_on_disk(project) == ["Base"]


@pytest.mark.parametrize("op, args, after", [
    ("addPipingStudy", ("New", 1920, 1080), ["Base", "Second", "New"]),
    ("addStructureStudy", ("New", 1920, 1080), ["Base", "Second", "New"]),
    ("removeStudy", ("Base",), ["Second"]),
    ("duplicateStudy", ("Base", "Copy"), ["Base", "Copy", "Second"]),
])
def test_project_file_rule(session, tmp_path, op, args, after):
    """A project is found only as <folder stem>.project inside the folder, path as passed."""
    made = session.addPipingProject(str(tmp_path), "Plant", "Base", 1920, 1080)
    renamed = str(tmp_path / "Renamed")
    os.rename(made, renamed)
    before = open(os.path.join(renamed, "Plant.project"), "rb").read()
    # The renamed folder, its path with a separator (empty last component: ".project"),
    # a folder that is not there: None, before the screen size is ever used.
    missing_args = (args[0], "wide", None) if op.startswith("add") else args
    for missing in [renamed, renamed + os.sep, str(tmp_path / "nowhere")]:
        assert getattr(session, op)(missing, *missing_args) is None
    assert os.listdir(renamed) == ["Plant.project"]
    assert open(os.path.join(renamed, "Plant.project"), "rb").read() == before

    dotted = session.addPipingProject(str(tmp_path), "North.Plant", "Base", 1920, 1080)
    assert os.listdir(dotted) == ["North.project"]
    assert session.addPipingStudy(dotted, "Second", 1920, 1080).Name == "Second"
    getattr(session, op)(dotted, *args)
    assert names_on_disk(dotted) == after


def test_trailing_separator_opens_dot_project(session, project):
    os.rename(os.path.join(project, "Plant.project"), os.path.join(project, ".project"))
    assert session.addPipingStudy(project + os.sep, "New", 1920, 1080).Name == "New"
    assert session.addPipingStudy(project, "Other", 1920, 1080) is None


@pytest.mark.parametrize("op, args", [
    ("addPipingStudy", ("New", 1920, 1080)),
    ("removeStudy", ("Base",)),
    ("duplicateStudy", ("Base", "Copy")),
])
@pytest.mark.parametrize("content", ["", "not a project\n", "BRENNIC-PROJECT 1\nCURRENT x\n"])
def test_unreadable_project_file_raises_host_error(session, project, op, args, content):
    with open(os.path.join(project, "Plant.project"), "w") as f:
        f.write(content)
    with pytest.raises(Exception) as raised:
        getattr(session, op)(project, *args)
    assert type(raised.value).__name__ == "InvalidDataException"


@pytest.mark.parametrize("op, args", [
    ("addPipingStudy", (42, 1920, 1080)),
    ("removeStudy", (b"Base",)),
    ("duplicateStudy", (["Base"], "Copy")),
])
def test_study_name_not_a_string_is_refused_by_the_bridge(session, project, op, args):
    with pytest.raises(TypeError):
        getattr(session, op)(project, *args)
    assert names_on_disk(project) == ["Base"]


def test_null_study_name_is_no_study(session, project):
    assert session.removeStudy(project, None) is None
    assert session.duplicateStudy(project, None, "Copy") is None
    with pytest.raises(Exception, match="A study needs a name."):  # the host's refusal
        session.addPipingStudy(project, None, 1920, 1080)
    assert names_on_disk(project) == ["Base"]


def test_failed_rename_leaves_the_copy_under_the_host_name(session, project):
    with pytest.raises(TypeError):
        session.duplicateStudy(project, "Base", 42)
    assert names_on_disk(project) == ["Base", "Base (copy)"]
    assert session.duplicateStudy(project, "Base", "   ") is None
    assert names_on_disk(project) == ["Base", "Base (copy 2)", "Base (copy)"]


def test_names_the_host_cannot_hold_raise_instead_of_aborting(fresh):
    """A str with a lone surrogate aborts the bridge's runtime; it must stop at the
    module with the encoding error. Run apart, since the fault would end the process."""
    result = fresh(f"""
        import os, tempfile
        from brennic_computer import brennic_core as b
        b._settingsPath_ = {str(SETTINGS)!r}
        b._dataSourcesPath_ = {str(DATA_SOURCES)!r}
        b.setup_brennic_computer({str(INSTALL)!r}, None)
        d = tempfile.mkdtemp()
        p = b.addPipingProject(d, "Plant", "Base", 1920, 1080)
        odd = "\\udcff"
        os.makedirs(os.path.join(d, "Odd" + odd))
        open(os.path.join(d, "Odd" + odd, "Odd" + odd + ".project"), "w").close()
        for call in [lambda: b.addPipingProject(d, "P" + odd, "S", 1920, 1080),
                     lambda: b.addPipingProject(d, "Q", odd, 1920, 1080),
                     lambda: b.addPipingStudy(p, odd, 1920, 1080),
                     lambda: b.addPipingStudy(os.path.join(d, "Odd" + odd), "S", 1920, 1080),
                     lambda: b.removeStudy(p, odd),
                     lambda: b.duplicateStudy(p, odd, "Copy"),
                     lambda: b.duplicateStudy(p, "Base", odd)]:
            try:
                call()
            except UnicodeEncodeError:
                print("refused")
        from Brennic.Pelorin.Project import ProjectViewModel
        project = ProjectViewModel(None)
        project.LoadFromFile(os.path.join(p, "Plant.project"))
        print(list(project.StudyNames))
    """)
    assert result.returncode == 0, result.stderr[-3000:]
    lines = [line for line in result.stdout.splitlines() if not line.endswith(" loaded")]
    assert lines == ["refused"] * 7 + ["['Base', 'Base (copy)']"]
