"""What the other tests left open: the exact documentation of every function, the
parameter names a keyword call uses, the import order of the module body, wrongly
typed arguments of the session functions, loads that the real bridge and ctypes
refuse, a data-sources file that cannot be read, and a project folder that cannot
be made."""
import json
import os
import tempfile

import pytest

# name -> the whole __doc__: signature line, empty line, text
DOCS = {
    "load_dll": "load_dll(dllname)\n\nLoad a .NET DLL from assembly name.",
    "load_dll_c": "load_dll_c(dllname)\n\nLoad a C++ DLL from name.\nFor internal use only.",
    "FindSolverPaths": "FindSolverPaths(settings)\n\nReturn the path of Aster solver and PipeStress "
                       "solver in the current settings json object.\nNone if not defined.",
    "FindDataProjectPaths": "FindDataProjectPaths(dataSources)\n\nReturn the path of the datas and "
                            "of the projets in the current settings json object.",
    "loadKyrel": "loadKyrel(kyrelFilename)\n\nLoad a kyreL based on its filename.\nReturn the kyreL "
                 "class if exists. None otherwise.",
    "saveKyrel": "saveKyrel(kyrel, kyrelFilename)\n\nSave the kyrel with its filename. It will also "
                 "save a fre file with the same name.",
    "getKyrel": "getKyrel(directory)\n\nReturn the first kyrel filename in the directory or empty "
                "string if doesn't exist.",
    "createKyrel": "createKyrel(module)\n\nFor internal use.",
    "createPipingKyrel": "createPipingKyrel()\n\nReturn an empty piping model with layer 0.",
    "createStructureKyrel": "createStructureKyrel()\n\nReturn an empty structure model with layer 0.",
    "solve": "solve(filename, solvername, sandbox)\n\nSolve a piping/structure kyreL with use of a "
             "solver in a sandbox or not.\nsolvername can be 'Aster' or 'PipeStress'.\nThe path of "
             "the selected solver must exist in Pelorin's settings.\nReturn a Solution object or "
             "None if invalid filename or solvername.",
    "disposeSolution": "disposeSolution()\n\nClose the solution file and free the memory.",
    "solvePipingModel": "solvePipingModel(kyrel, kyrelFilename, solvername, directory)\n\nSolve a "
                        "piping kyreL with use of a solver.\nsolvername can be 'Aster' or "
                        "'PipeStress'.\nThe path of the selected solver must exist in Pelorin's "
                        "settings.\nReturn a Solution object.",
    "solveStructureModel": "solveStructureModel(kyrel, kyrelFilename, directory)\n\nSolve a "
                           "structure kyreL with use of a Aster solver.\nThe path of Aster solver "
                           "must exist in Pelorin's settings.\nReturn a Solution object.",
    "_PipeStressSolve": "_PipeStressSolve(kyrel, kyrelFilename, directory)\n\nPrivate method.\n"
                        "Solve a kyrel with PipeStress solver in directory.\nGlobal _PipeStress_ "
                        "path exists.\nFill the global variable _Solution_ ",
    "_AsterSolve": "_AsterSolve(kyrel, kyrelFilename, directory)\n\nPrivate method.\nSolve a kyrel "
                   "with Aster solver in directory.\nGlobal _Aster_ path exists.\nFill the global "
                   "variable _Solution_ ",
    "find_first_file": "find_first_file(directory, ext)\n\nReturn the first file with extension = "
                       "ext in directory or empty string if not exists.",
    "copyDirectoryToTemp": "copyDirectoryToTemp(directory)\n\nReturn a unic temporary directory "
                           "with all the content of directory.\nReturn an empty string if a "
                           "problem occurs.",
    "inspectClass": "inspectClass(instance, indent)\n\nReturn a json structure with all properties "
                    "and public method of an instance or a class.\nindent = True for indented json",
    "findNameSpaceAndAssembly": "findNameSpaceAndAssembly(className)\n\nReturn the c# namespace and "
                                "assembly of a className.\nReturn None if doesn't exists in Pelorin "
                                "installation.",
    "writeFreFile": "writeFreFile(kyrel, kyrelFilename)\n\nWrite the fre file corresponding to the "
                    "kyrel in the directory with respect of the settings.",
    "createCommand": "createCommand(commandName, kyrel)\n\nCreate a custom command based on its name.",
    "executeCommand": "executeCommand(command)\n\nExecute the custom command on current kyreL. You "
                      "need to save the kyreL manually!",
    "addProjectFolder": "addProjectFolder(directory, folderName)\n\nAdd a project folder in "
                        "directory. Return the folder path or an empty string if already exist or "
                        "problem.",
    "removeProjectFolder": "removeProjectFolder(folderDirectory)\n\nTry to remove a folder by its "
                           "path.",
    "addProject": "addProject(directory, projectName, studyName, screenWidth, screenheight, module)"
                  "\n\nFor internal use.",
    "addPipingProject": "addPipingProject(directory, projectName, studyName, screenWidth, "
                        "screenheight)\n\nAdd a project (projectName) with a piping study "
                        "(studyName). Return the project directory if succed, empty string "
                        "otherwise.",
    "addStructureProject": "addStructureProject(directory, projectName, studyName, screenWidth, "
                           "screenheight)\n\nAdd a project (projectName) with a structure study "
                           "(studyName). Return the project directory if succed, empty string "
                           "otherwise.",
    "removeProject": "removeProject(projectDirectory)\n\nTry to remove a project by its path.",
    "addStudy": "addStudy(projectDirectory, studyName, screenWidth, screenheight, module)\n\nFor "
                "internal use.",
    "addPipingStudy": "addPipingStudy(projectDirectory, studyName, screenWidth, screenheight)\n\n"
                      "Add a piping study (studyName) in project (projectDirectory). Return a "
                      "StudyModel if no problem or None otherwise.",
    "addStructureStudy": "addStructureStudy(projectDirectory, studyName, screenWidth, screenheight)"
                         "\n\nAdd a structure study (studyName) in project (projectDirectory). "
                         "Return a StudyModel if no problem or None otherwise.",
    "removeStudy": "removeStudy(projectDirectory, studyName)\n\nTry to delete the study (studyName) "
                   "in project (projectDirectory). There must be at least one study in the project.",
    "duplicateStudy": "duplicateStudy(projectDirectory, studyName, copyStudyName)\n\nDuplicate a "
                      "study (studyName) in project (projectDirectory). The duplicated study will "
                      "have copyStudyName as name if possible.",
}
SETUP_SIGNATURE = "setup_brennic_computer(pelorin_installation_directory, brennicModule)"


def parameters(name):
    signature = SETUP_SIGNATURE if name == "setup_brennic_computer" else DOCS[name].split("\n")[0]
    inside = signature[signature.index("(") + 1:-1]
    return [p.strip() for p in inside.split(",") if p.strip()]


@pytest.mark.parametrize("name", list(DOCS))
def test_docstring_is_exact(brc, name):
    assert getattr(brc, name).__doc__ == DOCS[name]


def test_module_body_binds_its_names_in_the_documented_order(fresh):
    result = fresh("""
        import brennic_computer.brennic_core as c
        print(" ".join(n for n in vars(c) if not n.startswith("__")))
    """)
    assert result.returncode == 0, result.stderr
    names = result.stdout.split()
    assert names[:11] == ["Enum", "os", "clr", "ctypes", "pythoncom", "json", "threading",
                          "shutil", "tempfile", "uuid", "BrennicModule"]
    assert names[26:] == ["setup_brennic_computer", *DOCS]


# Keyword calls that get past argument parsing: the guard answers for the guarded
# functions (any values do), chosen values for the others.
def keyword_calls(tmp):
    nowhere = str(tmp / "nowhere")
    special = {
        "setup_brennic_computer": {"pelorin_installation_directory": nowhere, "brennicModule": None},
        "FindSolverPaths": {"settings": {"Families": []}},
        "FindDataProjectPaths": {"dataSources": {"CurrentDatasDirectory": "d",
                                                 "CurrentProjectsDirectory": "p"}},
        "_PipeStressSolve": {"kyrel": None, "kyrelFilename": "m.kyrel", "directory": nowhere},
        "_AsterSolve": {"kyrel": None, "kyrelFilename": "m.kyrel", "directory": nowhere},
        "find_first_file": {"directory": str(tmp), "ext": ".x"},
        "copyDirectoryToTemp": {"directory": nowhere},
        "addProject": {"directory": str(tmp), "projectName": "P", "studyName": "S",
                       "screenWidth": 1, "screenheight": 1, "module": None},
    }
    names = ["setup_brennic_computer", *DOCS]
    return {name: special.get(name, dict.fromkeys(parameters(name))) for name in names}


def test_every_function_takes_its_documented_keywords_and_no_other(brc, tmp_path, monkeypatch):
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    brc._validSetup_ = False
    for name, kwargs in keyword_calls(tmp_path).items():
        assert list(kwargs) == parameters(name)
        function = getattr(brc, name)
        before = sorted(os.listdir(tmp_path))
        with pytest.raises(TypeError):
            function(**kwargs, unknown=None)
        assert sorted(os.listdir(tmp_path)) == before, name
        try:
            function(**kwargs)
        except TypeError as error:
            pytest.fail(f"{name}: {error}")
        except Exception:
            pass   # the guard, a missing folder: the arguments were taken


@pytest.fixture
def checked(brc, tmp_path, monkeypatch):
    """A set-up-looking session that writes nothing it can find, in a folder of its own."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    brc._validSetup_ = True
    brc._dllPath_ = brc._exePath_ = str(tmp_path)
    return brc


# What the standard-library operation behind the failing step raises for the value given.
@pytest.mark.parametrize("call, outcome", [
    (lambda b: b.setup_brennic_computer(None, None), TypeError),          # os.path.exists
    (lambda b: b.setup_brennic_computer(3.5, None), TypeError),
    (lambda b: b.setup_brennic_computer(b"nowhere", None), FileNotFoundError),
    (lambda b: b.load_dll(None), TypeError),                              # os.path.join
    (lambda b: b.load_dll(7), TypeError),
    (lambda b: b.load_dll(b"Brennic.SDK.dll"), TypeError),
    (lambda b: b.load_dll_c(None), TypeError),
    (lambda b: b.load_dll_c(b"x.lib"), TypeError),
    (lambda b: b.FindSolverPaths(None), TypeError),                       # subscription
    (lambda b: b.FindSolverPaths(b"{}"), TypeError),
    (lambda b: b.FindDataProjectPaths(7), TypeError),
    (lambda b: b.find_first_file(".", None), TypeError),                  # str.endswith
    (lambda b: b.find_first_file(3.5, ".x"), TypeError),                  # os.listdir
    (lambda b: b.find_first_file(10**6, ".x"), OSError),                  # not an open descriptor
    (lambda b: b.copyDirectoryToTemp(None), ""),
    (lambda b: b.copyDirectoryToTemp(7), ""),
    (lambda b: b.copyDirectoryToTemp(b"nowhere"), ""),
])
def test_wrongly_typed_arguments_raise_what_python_raises_and_change_no_file(checked, tmp_path,
                                                                            capsys, call, outcome):
    (tmp_path / "keep.txt").write_text("x")
    dlls = list(checked._dlls_)
    if isinstance(outcome, str):
        assert call(checked) == outcome
    else:
        with pytest.raises(outcome):
            call(checked)
    assert os.listdir(tmp_path) == ["keep.txt"]
    assert checked._dlls_ == dlls and capsys.readouterr().out == ""


def test_files_the_bridge_and_ctypes_refuse_are_not_recorded(session, tmp_path, capsys):
    extensions = tmp_path / "Extensions"
    extensions.mkdir()
    (extensions / "Plain.dll").write_text("not an assembly")
    (extensions / "Folder.dll").mkdir()
    session._dllPath_, session._exePath_ = str(extensions), str(tmp_path)
    dlls = list(session._dlls_)
    capsys.readouterr()
    for load in (session.load_dll, session.load_dll_c):
        for name in ("Plain.dll", "Folder.dll", "Plain.dll"):   # not recorded: tried again
            with pytest.raises(Exception) as refused:
                load(name)
            assert not isinstance(refused.value, FileNotFoundError), refused.value
    assert session._dlls_ == dlls and capsys.readouterr().out == ""


@pytest.mark.parametrize("add", ["addPipingProject", "addStructureProject"])
def test_project_folder_that_cannot_be_made(session, tmp_path, add):
    (tmp_path / "file").write_text("keep")
    with pytest.raises(OSError):
        getattr(session, add)(str(tmp_path / "file"), "Plant", "Base", 1920, 1080)
    assert os.listdir(tmp_path) == ["file"] and (tmp_path / "file").read_text() == "keep"


@pytest.mark.parametrize("content, error", [(b"\xef\xbb\xbf{}", json.JSONDecodeError),
                                            (b"\xff\xfe", UnicodeDecodeError)])
def test_unreadable_data_sources_file_after_the_solver_paths(session, tmp_path, content, error):
    bad = tmp_path / "DataSources.settings"
    bad.write_bytes(content)
    session._dataSourcesPath_ = str(bad)
    session._Aster_ = session._PipeStress_ = session._dataPath_ = session._projectPath_ = None
    session._validSetup_ = False
    with pytest.raises(error):
        session.setup_brennic_computer(str(tmp_path), None)
    assert session._dllPath_ == str(tmp_path / "Extensions")
    assert session._Aster_ and session._PipeStress_
    assert (session._dataPath_, session._projectPath_, session._validSetup_) == (None, None, False)
