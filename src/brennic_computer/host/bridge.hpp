#pragma once

#include "session.hpp"

// The seam to the host assemblies: the only code that touches the .NET bridge
// (`clr`) and COM (`pythoncom`). Everything goes through the module globals of the
// same names, so a script (or a test) that swaps them swaps the host.
namespace brc::host {

// clr.AddReference(reference): an assembly path, or a name such as "mscorlib".
void add_reference(const Session &s, const py::handle &reference);

// `from <ns> import <name>` through Python's import machinery, so a namespace that
// is not loaded raises the ImportError that Python's import raises.
py::object import_name(const Session &s, const char *ns, const char *name);

// Gives the calling thread's .NET culture and UI culture the session culture
// (`_CultureInfo_`), through the imported System.Threading.Thread class, reading the
// global afresh for each of the two assignments.
void apply_session_culture(const Session &s, const py::handle &thread_class);

// A member ("Pelorin" or "Strovane") of the host's own BrennicModule enumeration,
// after loading "Brennic.SDK.dll" through the module's load_dll.
py::object host_module_member(const Session &s, const char *member);

// The view position for a screen of the given size, built with the imported
// System.Windows.Point class: ((width - 300) / 2, (height - 400) / 2), computed with
// Python arithmetic so any number type (and its TypeError) behaves as in Python.
py::object view_position(const py::handle &point_class, const py::handle &screen_width,
                         const py::handle &screen_height);

// The bridge aborts the whole process (an unhandled exception inside the runtime) when
// a str that UTF-16 cannot hold, one with a lone surrogate, reaches a .NET string
// parameter. This raises the UnicodeEncodeError that the bridge meant to raise for
// such a str; other values pass.
void check_text(const py::handle &value);

// A call of a host constructor or method: every argument is checked with check_text
// first, so a caller-supplied text can never take the process down.
template <typename... Args>
py::object call(const py::handle &host_callable, const Args &...args) {
    (check_text(args), ...);
    return invoke(host_callable, args...);
}

// COM for the solver worker thread.
void co_initialize(const Session &s);
void co_uninitialize(const Session &s);

}  // namespace brc::host
