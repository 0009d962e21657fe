"""Paths where a campaign uses them as keys (the journal's model key, a model given
twice, the names of a job's outputs), by each platform's rules: Windows' through
ntpath on any machine, POSIX's through posixpath."""
import json
import ntpath
import posixpath

import pytest

from brennic_computer.batch.jobs import _refused_outputs
from brennic_computer.batch.journal import Journal
from brennic_computer.batch.paths import path_key

# (path module, a path, another path, whether they name one file)
KEYS = [
    (ntpath, r"C:\Plant\A.kyrel", r"c:\plant\a.kyrel", True),
    (ntpath, r"C:\Plant\A.kyrel", "C:/Plant/./Old/../A.kyrel", True),
    (ntpath, r"C:\Plant\A.kyrel", r"\\?\C:\Plant\A.kyrel", True),
    (ntpath, r"\\Server\Share\Plant\A.kyrel", "//server/share/plant/a.kyrel", True),
    (ntpath, r"\\Server\Share\Plant\A.kyrel", r"\\?\UNC\server\share\Plant\A.kyrel", True),
    (ntpath, r"C:\Plant\A.kyrel", r"D:\Plant\A.kyrel", False),
    (ntpath, r"\\server\share\A.kyrel", r"\\server\other\A.kyrel", False),
    (ntpath, r"\\server\share\A.kyrel", r"C:\share\A.kyrel", False),
    (posixpath, "/plant/A.kyrel", "/plant/a.kyrel", False),
    (posixpath, "/plant/old/../A.kyrel", "//plant/A.kyrel", False),  # "//" may mean another root
    (posixpath, "/plant/old/../A.kyrel", "/plant/./A.kyrel", True),
]


@pytest.mark.parametrize("pathmod, one, other, same", KEYS)
def test_two_names_of_one_file_are_one_key(pathmod, one, other, same):
    assert (path_key(one, pathmod) == path_key(other, pathmod)) is same


def test_the_journal_numbers_a_file_once_under_all_its_names(tmp_path):
    given = [r"C:\Plant\A.kyrel", r"c:\plant\a.kyrel", r"D:\Plant\A.kyrel",
             r"\\Server\Share\B.kyrel", "//server/share/b.kyrel", r"C:\Plant\A.kyrel"]
    with Journal(str(tmp_path)) as journal:
        assert journal.number(given, ntpath) == [0, 0, 1, 2, 2, 0]
        # a later run, under yet other names, finds the same jobs; the first name stays
        assert journal.number([r"C:/PLANT/A.KYREL", r"\\?\UNC\SERVER\SHARE\B.KYREL"], ntpath) == [0, 2]
        assert [job["model"] for job in journal.jobs()] == [
            r"C:\Plant\A.kyrel", r"D:\Plant\A.kyrel", r"\\Server\Share\B.kyrel"]
        report = tmp_path / "report.json"
        report.write_text(json.dumps({"jobs": [
            {"index": 7, "model": r"c:\PLANT\a.kyrel", "status": "solved"},
            {"index": 8, "model": r"E:\C.kyrel", "status": "solved"},
            {"index": 9, "model": r"e:\c.KYREL", "status": "solved"}]}))
        assert journal.import_report(str(report), ntpath) == 1
    with Journal(None) as journal:
        assert journal.number(["/plant/A.kyrel", "/plant/a.kyrel", "/plant/x/../A.kyrel"],
                              posixpath) == [0, 1, 0]


# (path module, a job's output names, the refusal or None)
OUTPUTS = [
    (ntpath, ["line.out", "LINE.OUT"], "refused output name 'LINE.OUT': the same file as 'line.out'"),
    (ntpath, ["CON"], "refused output name 'CON': a device name on Windows"),
    (ntpath, ["nul.txt"], "refused output name 'nul.txt': a device name on Windows"),
    (ntpath, ["Com1 .out"], "refused output name 'Com1 .out': a device name on Windows"),
    (ntpath, ["line.out:hidden"], "refused output name 'line.out:hidden': "
                                  "a character Windows does not allow in a file name"),
    (ntpath, ["a?b"], "refused output name 'a?b': a character Windows does not allow in a file name"),
    (ntpath, ["line.out."], "refused output name 'line.out.': a trailing dot or space, which Windows drops"),
    (ntpath, ["line.out "], "refused output name 'line.out ': a trailing dot or space, which Windows drops"),
    (ntpath, ["C:line.out"], "refused output name 'C:line.out'"),
    (ntpath, ["line.out", "console.out", "com10.out", "lpt.out", "é.out"], None),
    (posixpath, ["line.out", "LINE.OUT", "CON", "line.out:hidden", "line.out."], None),
    (posixpath, ["a\\b"], "refused output name 'a\\\\b'"),
]


@pytest.mark.parametrize("pathmod, names, refusal", OUTPUTS)
def test_output_names_are_files_of_their_own_in_the_callers_folder(pathmod, names, refusal):
    assert _refused_outputs(names, pathmod) == refusal
