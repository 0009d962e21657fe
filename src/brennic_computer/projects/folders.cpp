#include "ops.hpp"

namespace brc {

obj addProjectFolder(const Session & /*s*/, obj /*directory*/, obj /*folderName*/) {
    PyErr_SetString(PyExc_NotImplementedError, "addProjectFolder");
    throw py::error_already_set();
}

obj removeProjectFolder(const Session & /*s*/, obj /*folderDirectory*/) {
    PyErr_SetString(PyExc_NotImplementedError, "removeProjectFolder");
    throw py::error_already_set();
}

}  // namespace brc
