#!/usr/bin/env bash
# Every text a module shows has an English entry in its catalogue (po/en.po), the English of a
# Russian text is English, and no Russian text of a module or of the host bypasses the catalogue
# (a text kept as written, such as a stored report, says so with "// untranslated" on its line).
# The web page's own texts (English, wrapped in tr/trf/N_) each have a Russian entry in
# host/daqhost/web/po/ru.po that is translated: not empty, Russian (an entry meant to read the
# same in Russian says so with the comment "# same in Russian"), with the same %s places.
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
# The web page's own texts.
po=$src/host/daqhost/web/po/ru.po
if [ ! -f "$po" ]; then
    echo "FAIL web: no catalogue $po"; fail=1
else
    if xgettext --from-code=UTF-8 -C -k -ktr -ktrf:1 -kN_ --no-location -o "$tmp/web.pot" \
        "$src"/host/daqhost/web/*.cpp "$src"/host/daqhost/web/*.h; then
        if ! msgcmp "$po" "$tmp/web.pot" 2> "$tmp/web.cmp"; then
            echo "FAIL web: texts of the page without a Russian entry in $po:"; cat "$tmp/web.cmp"; fail=1
        fi
    else
        fail=1
    fi
    # An entry left as English (its text copied, or no Russian in it) counts as untranslated.
    msgcat --no-wrap "$po" | awk '
        /^# same in Russian/ { same = 1; next }
        /^msgid / { id = substr($0, 7); next }
        /^msgstr / {
            str = substr($0, 8)
            if (id != "\"\"" && !same && (str == id || str !~ /[А-Яа-яЁё]/)) { print "  " id " -> " str; bad = 1 }
            same = 0; next
        }
        END { exit bad }' > "$tmp/web.same" ||
        { echo "FAIL web: entries of $po left in English:"; cat "$tmp/web.same"; fail=1; }
    if ! msgfmt --check-format -o /dev/null "$po" 2> "$tmp/web.fmt"; then
        echo "FAIL web: entries of $po whose %s places differ from the English:"; cat "$tmp/web.fmt"; fail=1
    fi
fi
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
[ $fail -eq 0 ] && echo "catalogues: every text has its English entry, every text of the web page its Russian one"
exit $fail
