#pragma once

#include <Python.h>

// Native stand-ins for the file operations that dominate the cost of a few public
// functions. Each one runs only while the Python objects it stands in for are the
// originals (util/originals.hpp) and behaves exactly as those would: same result,
// same exceptions, same audit events, same files on disk.
//
// Every function follows one convention:
//   a new reference          the result;
//   NULL with an error set   the error the plain route would have raised;
//   NULL without an error    declined: nothing was done, run the plain route.
namespace brc::native {

// find_first_file(directory, ext): the os.listdir walk with its suffix and isfile tests.
PyObject *find_first_file(PyObject *globals, PyObject *directory, PyObject *ext);

// shutil.copytree(directory, target, dirs_exist_ok=True); returns `target`.
PyObject *copy_tree(PyObject *globals, PyObject *directory, PyObject *target);

// shutil.rmtree(path); returns None.
PyObject *remove_tree(PyObject *globals, PyObject *path);

}  // namespace brc::native
