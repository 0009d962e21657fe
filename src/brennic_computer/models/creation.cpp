/*
 * Builds an empty model with one layer named "0"; the piping and structure variants differ in the
 * enumeration member they pass.
 */
#include "host/bridge.hpp"
#include "ops.hpp"

namespace brc {

obj createKyrel(const Session &s, obj module) {
    s.call("load_dll", "Brennic.Helper.dll");
    s.call("load_dll", "Brennic.Pelorin.Core.dll");
    py::object model_class = host::import_name(s, "Brennic.Pelorin.Core", "Model");
    py::object layer_class = host::import_name(s, "Brennic.Pelorin.Core", "Layer");
    py::object model = host::call(model_class, module);
    py::object layer = layer_class("0");
    model.attr("Layers").attr("Add")(layer);
    return model;
}

namespace {

obj create_of_kind(const Session &s, const char *kind) {
    // The call goes through the session by name, so a createKyrel that a script has replaced is
    // the one used.
    return s.call("createKyrel", host::host_module_member(s, kind));
}

}  // namespace

obj createPipingKyrel(const Session &s) { return create_of_kind(s, "Pelorin"); }

obj createStructureKyrel(const Session &s) { return create_of_kind(s, "Strovane"); }

}  // namespace brc
