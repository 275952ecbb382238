// The archive's value and segment encoding (internal to host/src/archive/).
//
// A segment holds values of one archive in arrival order: a header (unit, base time, count)
// and entries. An entry is the time step from the previous entry (the base for the first) in
// units, as a zig-zag varint, then the value: tag 0 not set; 1 an integer (zig-zag varint; also
// a whole real); 2 a real (8 bytes, little end first); 3 a text (varint length, bytes). The unit
// is the archive's period with the hard grid, a second without high-resolution time, else one
// microsecond, so a value a second costs about three bytes. A block is a run of segments.
// A journal row is a run of entries (varint archive number, zig-zag varint time, value).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "oscada/tsys.h"

namespace OSCADA {
namespace archenc {

void putVarint(std::string& o, uint64_t v);
void putZig(std::string& o, int64_t v);

// Reads from a byte range; a read past the end marks the reader bad and gives 0.
struct Reader {
    const unsigned char* p;
    const unsigned char* e;
    bool bad = false;
    uint64_t varint() {
        uint64_t v = 0;
        for (int sh = 0; sh < 64; sh += 7) {
            if (p >= e) break;
            unsigned char c = *p++;
            v |= uint64_t(c & 0x7F) << sh;
            if (!(c & 0x80)) return v;
        }
        bad = true;
        return 0;
    }
    int64_t zig() {
        uint64_t u = varint();
        return int64_t(u >> 1) ^ -int64_t(u & 1);
    }
    bool take(void* dst, size_t n) {
        if (size_t(e - p) < n) {
            bad = true;
            return false;
        }
        memcpy(dst, p, n);
        p += n;
        return true;
    }
};

// Appends one value (its tag and body).
void putValue(std::string& o, const TVariant& v);
// The type's "not set" marker.
TVariant evalOf(TFld::Type t);
// Reads one value as the archive's type; a damaged entry marks the reader bad.
TVariant getValue(Reader& r, TFld::Type t);

}  // namespace archenc
}  // namespace OSCADA
