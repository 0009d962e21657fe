#include "host/bridge.hpp"
#include "ops.hpp"

namespace brc {

namespace {

void require_kyrel(const obj &kyrel) {
    if (kyrel.is_none()) {
        raise(PyExc_OSError, py::str("Invalid kyrel."));
    }
}

void require_kind(const Session &s, const obj &kyrel, const char *code_class, const char *message) {
    s.call("load_dll", "Brennic.Pelorin.Core.dll");
    py::object code = host::import_name(s, "Brennic.Pelorin.Core", code_class);
    if (!is_instance(kyrel.attr("CalculationCode"), code)) {
        raise(PyExc_OSError, py::str(message));
    }
}

// The solver classes want a thread of their own with COM initialised on it, which
// the body does itself. The caller waits in Python's join(), which lets go of the
// GIL; an exception in the body stays on the worker, where Python's thread
// machinery reports it, and the caller learns the outcome from _Solution_ alone.
obj run_on_worker(const Session &s, const char *body, const obj &kyrel, const obj &kyrelFilename,
                  const obj &directory) {
    py::object sta_thread = s.get("threading").attr("Thread")(
        py::arg("target") = s.get(body),
        py::arg("args") = py::make_tuple(kyrel, kyrelFilename, directory));
    // The attribute rather than the deprecated setDaemon(): same effect, no warning.
    sta_thread.attr("daemon") = py::bool_(true);
    sta_thread.attr("start")();
    sta_thread.attr("join")();
    return s.get("_Solution_");
}

obj run_aster(const Session &s, const obj &kyrel, const obj &kyrelFilename, const obj &directory) {
    if (s.get("_Aster_").is_none()) {
        return py::none();
    }
    s.call("load_dll", "Brennic.SDK.dll");
    s.call("load_dll", "Brennic.Helper.dll");
    s.call("load_dll", "Brennic.Aster.Core.dll");
    return run_on_worker(s, "_AsterSolve", kyrel, kyrelFilename, directory);
}

obj run_pipestress(const Session &s, const obj &kyrel, const obj &kyrelFilename,
                   const obj &directory) {
    if (s.get("_PipeStress_").is_none()) {
        return py::none();
    }
    s.call("load_dll", "Brennic.SDK.dll");
    s.call("load_dll", "Brennic.PipeStress.Core.dll");
    return run_on_worker(s, "_PipeStressSolve", kyrel, kyrelFilename, directory);
}

}  // namespace

obj solvePipingModel(const Session &s, obj kyrel, obj kyrelFilename, obj solvername, obj directory) {
    require_kyrel(kyrel);
    require_kind(s, kyrel, "PipingCode", "The kyrel is not a piping model.");
    s.set("_Solution_", py::none());
    if (equals(solvername, py::str("Aster"))) {
        return run_aster(s, kyrel, kyrelFilename, directory);
    }
    if (equals(solvername, py::str("PipeStress"))) {
        return run_pipestress(s, kyrel, kyrelFilename, directory);
    }
    print_line(s, py::str("Invalid solver name. use 'Aster' or 'PipeStress'."));
    return py::none();
}

obj solveStructureModel(const Session &s, obj kyrel, obj kyrelFilename, obj directory) {
    require_kyrel(kyrel);
    require_kind(s, kyrel, "StructureCode", "The kyrel is not a structure model.");
    s.set("_Solution_", py::none());
    return run_aster(s, kyrel, kyrelFilename, directory);
}

}  // namespace brc
