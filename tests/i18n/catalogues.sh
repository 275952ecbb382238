#!/usr/bin/env bash
# Every text a module shows has an English entry in its catalogue (po/en.po), the English of a
# Russian text is English, and no Russian text of a module or of the host bypasses the catalogue
# (a text kept as written, such as a stored report, says so with "// untranslated" on its line).
#   catalogues.sh SOURCE_DIR
set -uo pipefail
src=${1:?source folder}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
for m in rtms bright dianming; do
    po=$src/$m/po/en.po
    if [ ! -f "$po" ]; then
        echo "FAIL $m: no catalogue $po"; fail=1; continue
    fi
    xgettext --from-code=UTF-8 -C -k -kI18N -kN_ --no-location -o "$tmp/$m.pot" \
        "$src"/$m/*.cpp "$src"/$m/*.h "$src/common/include/daq_skeleton.h" || { fail=1; continue; }
    # msgcmp: every text of the sources has a translated entry (untranslated counts as missing).
    if ! msgcmp "$po" "$tmp/$m.pot" 2> "$tmp/$m.cmp"; then
        echo "FAIL $m: texts without an English entry in $po:"; cat "$tmp/$m.cmp"; fail=1
    fi
    if grep -nP '^msgstr ".*\p{Cyrillic}' "$po"; then
        echo "FAIL $m: the lines above of $po are not English"; fail=1
    fi
done
# Russian texts outside the catalogue's reach.
stray=$(grep -nP '"[^"]*\p{Cyrillic}' "$src"/rtms/*.cpp "$src"/rtms/*.h "$src"/bright/*.cpp "$src"/bright/*.h \
            "$src"/dianming/*.cpp "$src"/dianming/*.h "$src"/common/include/*.h \
            $(find "$src/host/src" "$src/host/daqhost" -name '*.cpp' -o -name '*.h') |
        grep -vP '(I18N|N_)\("[^"]*\p{Cyrillic}' | grep -v '// untranslated')
if [ -n "$stray" ]; then
    echo "FAIL: Russian texts that no catalogue translates (wrap them in I18N/N_, or mark a stored text"
    echo "      '// untranslated'):"
    echo "$stray"
    fail=1
fi
[ $fail -eq 0 ] && echo "catalogues: every text has its English entry"
exit $fail
