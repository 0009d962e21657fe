#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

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

// The interpreter's thread states. The list only changes under the GIL, which the
// caller holds, except for additions, which never free an entry being walked.
std::vector<PyThreadState *> thread_states() {
    std::vector<PyThreadState *> states;
    PyInterpreterState *interpreter = PyInterpreterState_Get();
    for (PyThreadState *state = PyInterpreterState_ThreadHead(interpreter); state != nullptr;
         state = PyThreadState_Next(state)) {
        states.push_back(state);
    }
    return states;
}

template <typename Gone>
void wait_until(Gone gone) {
    while (!gone()) {
        Py_BEGIN_ALLOW_THREADS
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        Py_END_ALLOW_THREADS
    }
}

// A signal handler that raises (Ctrl-C) can interrupt start() or join() while the
// worker is inside the host's run. Letting the exception go on at once leaves the
// worker to come back from .NET while the interpreter and the bridge shut down, and
// the process then hangs or dies. Python's thread object cannot tell when the worker
// has ended any more (an interrupted join marks it stopped; an interrupted start
// may leave it without an ident yet), so the wait watches the worker's own thread
// state, which goes away only when the thread is done with Python. Signals that
// arrive meanwhile stay pending: the interpreter raises them once the first
// exception is on its way.
void wait_for_worker_end(const py::object &thread, const std::vector<PyThreadState *> &before) {
    PyObject *ident_object = PyObject_GetAttrString(thread.ptr(), "ident");
    unsigned long ident = 0;
    bool known = false;
    if (ident_object == nullptr) {
        PyErr_Clear();
    } else {
        if (ident_object != Py_None) {
            ident = PyLong_AsUnsignedLong(ident_object);
            known = PyErr_Occurred() == nullptr;
            PyErr_Clear();
        }
        Py_DECREF(ident_object);
    }
    if (known) {
        wait_until([ident] {
            for (PyThreadState *state : thread_states()) {
                if (state->thread_id == ident) {
                    return false;
                }
            }
            return true;
        });
        return;
    }
    // Not started far enough to have an ident: its thread state, made by start()
    // before the thread runs, is one that was not there before.
    std::vector<PyThreadState *> started;
    for (PyThreadState *state : thread_states()) {
        if (std::find(before.begin(), before.end(), state) == before.end()) {
            started.push_back(state);
        }
    }
    wait_until([&started] {
        const std::vector<PyThreadState *> now = thread_states();
        return std::none_of(started.begin(), started.end(), [&now](PyThreadState *state) {
            return std::find(now.begin(), now.end(), state) != now.end();
        });
    });
}

// The solver classes want a thread of their own with COM initialised on it, which
// the body does itself. The caller waits in Python's join(), which lets go of the
// GIL; an exception in the body stays on the worker, where Python's thread
// machinery reports it, and the caller learns the outcome from _Solution_ alone.
obj run_on_worker(const Session &s, const char *body, const obj &kyrel, const obj &kyrelFilename,
                  const obj &directory) {
    py::object thread_class = attr(s.get("threading"), "Thread");
    py::object target = s.get(body);
    py::tuple run_args = py::make_tuple(kyrel, kyrelFilename, directory);
    py::object keywords = py::reinterpret_steal<py::object>(
        PyTuple_Pack(2, interned("target"), interned("args")));
    if (!keywords) {
        throw py::error_already_set();
    }
    PyObject *argv[] = {target.ptr(), run_args.ptr()};
    py::object sta_thread = py::reinterpret_steal<py::object>(
        PyObject_Vectorcall(thread_class.ptr(), argv, 0, keywords.ptr()));
    if (!sta_thread) {
        throw py::error_already_set();
    }
    // The attribute rather than the deprecated setDaemon(): same effect, no warning.
    set_attr(sta_thread, "daemon", py::handle(Py_True));
    const std::vector<PyThreadState *> before = thread_states();
    try {
        invoke(attr(sta_thread, "start"));
        invoke(attr(sta_thread, "join"));
    } catch (py::error_already_set &) {
        // The exception is held by the handler while the wait runs; it goes on unchanged.
        wait_for_worker_end(sta_thread, before);
        throw;
    }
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
