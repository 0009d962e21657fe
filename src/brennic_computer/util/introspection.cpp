/*
 * Loads the SDK assembly through the session, then has its inspector class, imported over the host
 * bridge, export an object as JSON or look up a class name.
 */
#include "host/bridge.hpp"
#include "ops.hpp"

namespace brc {

obj inspectClass(const Session &s, obj instance, obj indent) {
    s.call("load_dll", "Brennic.SDK.dll");
    s.call("load_dll", "Brennic.Pelorin.Core.dll");
    py::object inspector = host::import_name(s, "Brennic.SDK", "BrennicClassInspector");
    return host::call(inspector.attr("ExportObjectToJson"), instance, indent);
}

obj findNameSpaceAndAssembly(const Session &s, obj className) {
    s.call("load_dll", "Brennic.SDK.dll");
    py::object inspector = host::import_name(s, "Brennic.SDK", "BrennicClassInspector");
    py::object found = host::call(inspector.attr("FindNamespaceAndAssemblyFromClassName"),
                                  s.get("_dllPath_"), className);
    // A None result becomes a pair of Nones, so a caller can unpack two values either way.
    if (equals(found, py::none())) {
        return py::make_tuple(py::none(), py::none());
    }
    return py::make_tuple(found.attr("Item1"), found.attr("Item2"));
}

}  // namespace brc
