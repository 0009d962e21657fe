#!/usr/bin/env bash
# Builds the stand-in installation into OUTDIR (see README.md for the layout).
# Safe to run again: outputs are rewritten, Data/ and Projects/ are kept.
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 OUTDIR" >&2
    exit 2
fi

src=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)
ext=$out/Pelorin/Extensions
mkdir -p "$ext" "$out/Settings" "$out/Solvers" "$out/Data" "$out/Projects" "$out/python"

compile() {
    local name=$1
    shift
    mcs -nologo -target:library -warn:4 -warnaserror+ -optimize+ \
        -out:"$ext/$name.dll" "$@" "$src/assemblies/$name"/*.cs
}

compile Brennic.SDK -r:System.Runtime.Serialization -r:System.Xml -r:System.Xml.Linq
compile Brennic.Helper
compile Brennic.Pelorin.Core -r:"$ext/Brennic.SDK.dll"
compile Brennic.PipeStress.Core -r:"$ext/Brennic.SDK.dll" -r:"$ext/Brennic.Pelorin.Core.dll"
compile Brennic.Aster.Core -r:"$ext/Brennic.SDK.dll" -r:"$ext/Brennic.Pelorin.Core.dll"
compile Brennic.Pelorin.Project -r:"$ext/Brennic.SDK.dll" -r:WindowsBase

cc -shared -fPIC -O2 -Wall -Wextra -Werror \
    -o "$ext/Brennic.PipeStress.lib" "$src/native/pipestress_library.c"

solver() {
    local kind=$1 header=$2 result=$3 tmp
    tmp=$out/Solvers/.$kind.tmp
    sed -e "s/@KIND@/$kind/g" -e "s/@HEADER@/$header/g" -e "s/@RESULT@/$result/g" \
        "$src/solvers/solver.sh.in" > "$tmp"
    chmod 755 "$tmp"
    mv -f "$tmp" "$out/Solvers/$kind"
}
solver pipestress "BRENNIC-FRE 1" "BRENNIC-PIPESTRESS-RESULT 1"
solver aster "BRENNIC-KYREL 1" "BRENNIC-ASTER-RESULT 1"

cp "$src/python/pythoncom.py" "$out/python/pythoncom.py"

# JSON through python3 so that any character in OUTDIR is escaped correctly.
python3 - "$out" <<'PY'
import json
import os
import sys

out = sys.argv[1]


def family(name, *sub_families):
    return {"Name": name, "SubFamilies": list(sub_families)}


def sub_family(name, **settings):
    return {"Name": name,
            "Settings": [{"Name": key.replace("_", " "), "Value": value} for key, value in settings.items()]}


settings = {
    "Version": "20XX.Y",
    "Families": [
        family("ASTER",
               sub_family("PATH", WINDOWS_SOLVER_PATH=os.path.join(out, "Solvers", "aster")),
               sub_family("RUN", THREADS="4")),
        family("PIPESTRESS",
               sub_family("PATH", SOLVER_PATH=os.path.join(out, "Solvers", "pipestress")),
               sub_family("DECK", MAX_FIELD_LENGTH="80", ROTATION_UNITS="Degrees",
                          GENERATE_RESTRAINTS_INLINE="1", GENERATE_DLCS_INLINE="0",
                          GENERATE_INDI_INLINE="1")),
        family("PELORIN",
               sub_family("NOTATION", USE_IMPERIAL_NOTATION="0"),
               sub_family("DISPLAY", THEME="Light")),
        family("LICENSING", sub_family("SERVER", ADDRESS="localhost")),
    ],
}
data_sources = {
    "CurrentDatasDirectory": os.path.join(out, "Data"),
    "CurrentProjectsDirectory": os.path.join(out, "Projects"),
    "RecentProjects": [],
}
for name, content in (("Pelorin.settings", settings), ("DataSources.settings", data_sources)):
    path = os.path.join(out, "Settings", name)
    with open(path + ".tmp", "w", encoding="utf-8", newline="\n") as f:
        json.dump(content, f, indent=2, ensure_ascii=False)
        f.write("\n")
    os.replace(path + ".tmp", path)
PY

echo "stand-in installation built in $out"
