#include "ops.hpp"

namespace brc {

obj solve(const Session & /*s*/, obj /*filename*/, obj /*solvername*/, obj /*sandbox*/) {
    PyErr_SetString(PyExc_NotImplementedError, "solve");
    throw py::error_already_set();
}

}  // namespace brc
