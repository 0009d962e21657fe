#include "ops.hpp"

namespace brc {

obj addStudy(const Session & /*s*/, obj /*projectDirectory*/, obj /*studyName*/, obj /*screenWidth*/,
             obj /*screenheight*/, obj /*module*/) {
    PyErr_SetString(PyExc_NotImplementedError, "addStudy");
    throw py::error_already_set();
}

obj addPipingStudy(const Session & /*s*/, obj /*projectDirectory*/, obj /*studyName*/, obj /*screenWidth*/,
                   obj /*screenheight*/) {
    PyErr_SetString(PyExc_NotImplementedError, "addPipingStudy");
    throw py::error_already_set();
}

obj addStructureStudy(const Session & /*s*/, obj /*projectDirectory*/, obj /*studyName*/, obj /*screenWidth*/,
                      obj /*screenheight*/) {
    PyErr_SetString(PyExc_NotImplementedError, "addStructureStudy");
    throw py::error_already_set();
}

obj removeStudy(const Session & /*s*/, obj /*projectDirectory*/, obj /*studyName*/) {
    PyErr_SetString(PyExc_NotImplementedError, "removeStudy");
    throw py::error_already_set();
}

obj duplicateStudy(const Session & /*s*/, obj /*projectDirectory*/, obj /*studyName*/, obj /*copyStudyName*/) {
    PyErr_SetString(PyExc_NotImplementedError, "duplicateStudy");
    throw py::error_already_set();
}

}  // namespace brc
