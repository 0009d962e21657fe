#include "host/bridge.hpp"
#include "ops.hpp"

namespace brc {

namespace {

// A bare file name lies in the working directory; its empty folder part could not
// be listed, checked or solved in.
py::object model_folder(const Session &s, const py::handle &filename) {
    py::object folder = invoke(s.os_path("dirname"), filename);
    if (!truth(folder)) {
        return s.os("curdir");
    }
    return folder;
}

py::object deck_beside(const Session &s, const py::handle &filename, const py::handle &folder) {
    py::object stem = invoke(s.os_path("splitext"), filename)[py::int_(0)];
    py::object deck = stem + py::str(".fre");
    if (!path_exists(s, deck)) {
        return path_join(s, folder, py::str("conception.fre"));
    }
    return deck;
}

// The copy keeps the file's own name: the runs look for the deck and the thf file
// by name in the solve folder.
py::object copy_into(const Session &s, const py::handle &file, const py::handle &directory) {
    py::object target = path_join(s, directory, invoke(s.os_path("basename"), file));
    invoke(attr(s.get("shutil"), "copy"), file, target);
    return target;
}

// A sandbox that could not be filled is not recorded anywhere, so nothing would
// ever remove it: take it away again before the error goes on to the caller.
void discard_sandbox(const Session &s, const py::handle &directory) {
    try {
        invoke(attr(s.get("shutil"), "rmtree"), directory, py::arg("ignore_errors") = true);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) {
            throw;
        }
    }
}

}  // namespace

obj solve(const Session &s, obj filename, obj solvername, obj sandbox) {
    if (!path_exists(s, filename)) {
        print_line(s, py::str("Invalid filename"));
        return py::none();
    }
    s.call("disposeSolution");

    py::object kyrelFilename = filename;
    py::object folder = model_folder(s, filename);
    py::object frefilename = deck_beside(s, filename, folder);
    py::object thffile = s.call("find_first_file", folder, ".thf");
    py::object directory = truth(sandbox) ? temporary_name(s) : folder;

    if (!path_exists(s, directory)) {
        invoke(s.os("makedirs"), directory);
        try {
            kyrelFilename = copy_into(s, filename, directory);
            if (path_exists(s, frefilename)) {
                copy_into(s, frefilename, directory);
            }
            if (path_exists(s, thffile)) {
                copy_into(s, thffile, directory);
            }
        } catch (py::error_already_set &) {
            discard_sandbox(s, directory);
            throw;
        }
        s.set("_tempDirectory_", directory);
    }

    py::object kyrel = s.call("loadKyrel", kyrelFilename);
    if (kyrel.is_none()) {
        print_line(s, py::str("Invalid kyrel"));
        return py::none();
    }

    s.call("load_dll", "Brennic.Pelorin.Core.dll");
    py::object piping = host::import_name(s, "Brennic.Pelorin.Core", "PipingCode");
    py::object structure = host::import_name(s, "Brennic.Pelorin.Core", "StructureCode");
    if (is_instance(attr(kyrel, "CalculationCode"), piping)) {
        s.call("solvePipingModel", kyrel, kyrelFilename, solvername, directory);
        return s.get("_Solution_");
    }
    if (is_instance(attr(kyrel, "CalculationCode"), structure)) {
        s.call("solveStructureModel", kyrel, kyrelFilename, directory);
        return s.get("_Solution_");
    }
    return py::none();
}

}  // namespace brc
