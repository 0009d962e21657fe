#include "ops.hpp"

namespace brc {

obj addProject(const Session & /*s*/, obj /*directory*/, obj /*projectName*/, obj /*studyName*/, obj /*screenWidth*/,
               obj /*screenheight*/, obj /*module*/) {
    PyErr_SetString(PyExc_NotImplementedError, "addProject");
    throw py::error_already_set();
}

obj addPipingProject(const Session & /*s*/, obj /*directory*/, obj /*projectName*/, obj /*studyName*/,
                     obj /*screenWidth*/, obj /*screenheight*/) {
    PyErr_SetString(PyExc_NotImplementedError, "addPipingProject");
    throw py::error_already_set();
}

obj addStructureProject(const Session & /*s*/, obj /*directory*/, obj /*projectName*/, obj /*studyName*/,
                        obj /*screenWidth*/, obj /*screenheight*/) {
    PyErr_SetString(PyExc_NotImplementedError, "addStructureProject");
    throw py::error_already_set();
}

obj removeProject(const Session & /*s*/, obj /*projectDirectory*/) {
    PyErr_SetString(PyExc_NotImplementedError, "removeProject");
    throw py::error_already_set();
}

}  // namespace brc
