/*
 * Writes a model's input deck with the host's own writer, using options read from the
 * application's settings. writeFreFile picks the deck path, turns the settings into Python values
 * in a DeckSettings, removes the old deck and then calls the host. That order matters, because the
 * removal cannot be undone if a later step fails.
 */
#include "host/bridge.hpp"
#include "models/naming.hpp"
#include "ops.hpp"

namespace brc {

namespace {

struct DeckSettings {
    py::object maxLength;
    py::object rotationOption;
    py::object inlineRestraints;
    py::object inlineDLCS;
    py::object inlineINDI;
    py::object writeImperial;
};

// Plain invoke is enough here: family and name are literals of this file, so there is no caller's
// text to check.
py::object setting(const py::handle &controller, const char *family, const char *name) {
    return invoke(attr(controller, "GetSettingValue"), family, name);
}

// `int(value) == 1`, with the comparison's own result passed on as Python would.
py::object flag(const Session &s, const py::handle &value) {
    // Both temporaries live to the end of this statement, so their pointers stay valid during the
    // comparison. A setting of "1" becomes 1 and gives True; "0" gives False, and text that int
    // refuses raises.
    PyObject *result = PyObject_RichCompare(s.call("int", value).ptr(), py::int_(1).ptr(), Py_EQ);
    if (result == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(result);
}

// "Degrees" gives 1 and "Milliradians" 2; any other value, such as None or "degrees" in lower
// case, gives 0.
py::object rotation_option(const py::handle &value) {
    if (equals(value, py::str("Degrees"))) {
        return py::int_(1);
    }
    if (equals(value, py::str("Milliradians"))) {
        return py::int_(2);
    }
    return py::int_(0);
}

DeckSettings read_settings(const Session &s, const py::handle &controller) {
    DeckSettings d;
    d.maxLength = s.call("int", setting(controller, "PIPESTRESS", "MAX FIELD LENGTH"));
    d.rotationOption = rotation_option(setting(controller, "PIPESTRESS", "ROTATION UNITS"));
    d.inlineRestraints = flag(s, setting(controller, "PIPESTRESS", "GENERATE RESTRAINTS INLINE"));
    d.inlineDLCS = flag(s, setting(controller, "PIPESTRESS", "GENERATE DLCS INLINE"));
    d.inlineINDI = flag(s, setting(controller, "PIPESTRESS", "GENERATE INDI INLINE"));
    d.writeImperial = flag(s, setting(controller, "PELORIN", "USE IMPERIAL NOTATION"));
    return d;
}

void remove_quietly(const Session &s, const py::handle &path) {
    if (!path_exists(s, path)) {
        return;
    }
    try {
        invoke(s.os("remove"), path);
    } catch (py::error_already_set &e) {
        // A removal that fails with an ordinary error is ignored and the host write still goes
        // ahead. KeyboardInterrupt and SystemExit do not derive from Exception, so they pass
        // through.
        if (!e.matches(PyExc_Exception)) {
            throw;
        }
    }
}

}  // namespace

namespace models {

py::object deck_in(const Session &s, const py::handle &folder, const py::handle &kyrelFilename) {
    py::object splitext = s.os_path("splitext");
    // Only the last extension goes: "/p/line.a.kyrel" becomes "line.a", and the deck looked for is
    // "line.a.fre".
    py::object study = invoke(splitext, invoke(s.os_path("basename"), kyrelFilename))[py::int_(0)];
    py::object deck = path_join(s, folder, study + py::str(".fre"));
    if (!path_exists(s, deck)) {
        deck = path_join(s, folder, py::str("conception.fre"));
    }
    return deck;
}

}  // namespace models

obj writeFreFile(const Session &s, obj kyrel, obj kyrelFilename) {
    s.call("load_dll", "Brennic.Pelorin.Core.dll");
    py::object library = host::import_name(s, "Brennic.Pelorin.Core", "PSLibrary");
    py::object library_path = path_join(s, s.get("_dllPath_"), py::str("Brennic.PipeStress.lib"));
    if (!path_exists(s, library_path)) {
        raise(PyExc_OSError, py::str("Invalid setup! Brennic.PipeStress.lib not found!"));
    }
    host::call(attr(library, "Initialize"), library_path);
    py::object deck = models::deck_in(s, invoke(s.os_path("dirname"), kyrelFilename), kyrelFilename);

    // Everything that can fail before the host writes comes before the old deck
    // is removed, so a failed call leaves the previous deck in place.
    py::object controller = invoke(attr(s.get("_Application_"), "GetSettingsController"));
    if (!not_equals(controller, py::none())) {
        return py::none();
    }
    DeckSettings d = read_settings(s, controller);
    // Looking up the method and checking the path can both fail, so they come before the removal.
    // host::call checks the path again, but by then the old deck is gone.
    py::object write = attr(kyrel, "WriteFreFile");
    host::check_text(deck);
    remove_quietly(s, deck);
    host::call(write, deck, py::none(), d.maxLength, d.rotationOption, py::bool_(false),
               d.writeImperial, d.inlineRestraints, d.inlineDLCS, d.inlineINDI, py::bool_(false),
               py::none(), py::none());
    return py::none();
}

}  // namespace brc
