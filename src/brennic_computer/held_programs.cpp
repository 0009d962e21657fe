// brennic_computer._programs: a campaign worker's hold on the solver programs it
// starts (solving/programs.hpp), for batch/worker.py. A module of its own, so that
// brennic_core keeps the names and order its scripts know.
#include <pybind11/pybind11.h>

#include "solving/programs.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_programs, m) {
    m.doc() = "A campaign worker's hold on the programs it starts.";
    m.def("hold", &brc::programs::hold_programs,
          "hold()\n\nMake this process hold every program it starts from now on, at any depth: "
          "a process group of its own (POSIX), a job object that ends them with this process "
          "(Windows). Return False if it cannot.");
    m.def("stop",
          [] {
              py::gil_scoped_release unlocked;  // a large group takes a while to list
              return brc::programs::stop_held_programs();
          },
          "stop()\n\nStop every program this process holds (see hold), not the process itself. "
          "Return how many were stopped.");
}
