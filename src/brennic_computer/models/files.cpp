/*
 * Loads, saves and finds model files, with saving also writing the input deck beside the model.
 * Loading answers None for a missing or refused file.
 */
#include "host/bridge.hpp"
#include "ops.hpp"

namespace brc {

obj loadKyrel(const Session &s, obj kyrelFilename) {
    if (!path_exists(s, kyrelFilename)) {
        return py::none();
    }
    s.call("load_dll", "Brennic.SDK.dll");
    s.call("load_dll", "Brennic.Helper.dll");
    s.call("load_dll", "Brennic.Pelorin.Core.dll");
    py::object model_class = host::import_name(s, "Brennic.Pelorin.Core", "Model");
    py::object model = model_class();
    try {
        host::call(attr(model, "LoadFromFile"), kyrelFilename);
    } catch (py::error_already_set &e) {
        // KeyboardInterrupt and SystemExit are not refusals of the file, so they go on to the
        // caller.
        if (!e.matches(PyExc_Exception)) {
            throw;
        }
        // A refused file reads as no model at all, the same as a missing one.
        return py::none();
    }
    return model;
}

obj saveKyrel(const Session &s, obj kyrel, obj kyrelFilename) {
    if (not_equals(kyrel, py::none())) {
        host::call(attr(kyrel, "SaveToFile"), kyrelFilename);
        // The deck follows the model save; if SaveToFile raises, the deck is left alone.
        s.call("writeFreFile", kyrel, kyrelFilename);
    }
    return py::none();
}

obj getKyrel(const Session &s, obj directory) {
    return s.call("find_first_file", directory, ".kyrel");
}

}  // namespace brc
