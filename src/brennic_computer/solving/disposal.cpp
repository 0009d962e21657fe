#include "ops.hpp"

namespace brc {

obj disposeSolution(const Session & /*s*/) {
    PyErr_SetString(PyExc_NotImplementedError, "disposeSolution");
    throw py::error_already_set();
}

}  // namespace brc
