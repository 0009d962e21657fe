#include "host/bridge.hpp"
#include "ops.hpp"

namespace brc {

obj createCommand(const Session &s, obj commandName, obj kyrel) {
    s.call("load_dll", "Brennic.Pelorin.Core.dll");
    py::object command_class = host::import_name(s, "Brennic.Pelorin.Core", "CustomCommand");
    py::object controller = s.get("_commandController_");
    host::check_text(kyrel);
    controller.attr("model") = kyrel;
    py::object command = host::call(command_class, kyrel, commandName);
    // The script decides when the model goes to disk (saveKyrel), so the
    // controller must neither write nor reread the file behind its back.
    command.attr("NeedToReloadModelAfterCommand") = py::bool_(false);
    command.attr("NeedToSaveModelAfterCommand") = py::bool_(false);
    return command;
}

obj executeCommand(const Session &s, obj command) {
    host::call(s.get("_commandController_").attr("AddCommand"), command);
    return py::none();
}

}  // namespace brc
