// The archive's value and segment encoding: values into entries, segments into blocks, and
// blocks back into values (the layout is described in encoding.h).
#include <cmath>
#include <cstdint>
#include <cstring>

#include "archive.h"
#include "encoding.h"

namespace OSCADA {
namespace archenc {

// Seven bits go in each byte, lowest first, and the high bit says another byte follows: 300
// becomes AC 02. Zero still takes one byte, and a full 64-bit value takes ten.
void putVarint(std::string& o, uint64_t v) {
    while (v >= 0x80) {
        o += char((v & 0x7F) | 0x80);
        v >>= 7;
    }
    o += char(v);
}
// Zig-zag puts the sign in the lowest bit so that small negative steps stay short: 0, -1, 1, -2
// become 0, 1, 2, 3.
void putZig(std::string& o, int64_t v) { putVarint(o, (uint64_t(v) << 1) ^ uint64_t(v >> 63)); }

void putValue(std::string& o, const TVariant& v) {
    if (v.isEVal()) {
        o += char(0);
        return;
    }
    switch (v.type()) {
        case TVariant::Boolean:
        case TVariant::Integer:
            o += char(1);
            putZig(o, v.getI());
            return;
        case TVariant::Real: {
            double d = v.getR();
            // Below this bound a double holds whole numbers exactly, so the trip through an
            // integer loses nothing. Minus zero would lose its sign that way and a NaN fails the
            // first comparison, so both keep their raw bits.
            if (std::fabs(d) < 9.0e15 && d == std::floor(d) && !(d == 0 && std::signbit(d))) {
                o += char(1);
                putZig(o, int64_t(d));
                return;
            }
            o += char(2);
            uint64_t bits;
            memcpy(&bits, &d, 8);
            for (int i = 0; i < 8; i++) o += char((bits >> (8 * i)) & 0xFF);
            return;
        }
        default: {
            std::string s = v.getS();
            o += char(3);
            putVarint(o, s.size());
            o += s;
        }
    }
}

TVariant evalOf(TFld::Type t) {
    switch (t) {
        case TFld::Boolean:
            return TVariant(EVAL_BOOL);
        case TFld::Integer:
            return TVariant((long long)EVAL_INT);
        case TFld::Real:
            return TVariant(EVAL_REAL);
        default:
            return TVariant(EVAL_STR);
    }
}

TVariant getValue(Reader& r, TFld::Type t) {
    unsigned char tag = 0;
    // A failed read and a stored "not set" return the same marker; only r.bad tells them apart, so
    // callers check it after each value.
    if (!r.take(&tag, 1)) return evalOf(t);
    switch (tag) {
        case 1: {
            int64_t i = r.zig();
            if (r.bad) return evalOf(t);
            // The tag tells how the value was packed, not the archive's type: a real 5.0 was
            // written as integer 5 and becomes a double again here.
            if (t == TFld::Real) return TVariant(double(i));
            if (t == TFld::Boolean) return TVariant(i != 0);
            if (t == TFld::String) return TVariant(std::to_string(i));
            return TVariant((long long)i);
        }
        case 2: {
            unsigned char b[8];
            if (!r.take(b, 8)) return evalOf(t);
            uint64_t bits = 0;
            for (int i = 0; i < 8; i++) bits |= uint64_t(b[i]) << (8 * i);
            double d;
            memcpy(&d, &bits, 8);
            if (t == TFld::Integer) {
                // A real outside 64 bits (or not a number) has no integer: unset.
                if (!(d >= -9.2e18 && d <= 9.2e18)) return evalOf(t);
                return TVariant((long long)d);
            }
            return TVariant(d);
        }
        case 3: {
            uint64_t n = r.varint();
            std::string s;
            // The length is checked against the bytes left before it is used, so a damaged one
            // neither reads past the end nor asks for a huge string.
            if (n > uint64_t(r.e - r.p)) {
                r.bad = true;
                return evalOf(t);
            }
            s.assign(reinterpret_cast<const char*>(r.p), n);
            r.p += n;
            return TVariant(s);
        }
        case 0:
            return evalOf(t);
        default:
            // The length of an unknown entry can't be told, so nothing after it could be found.
            r.bad = true;
            return evalOf(t);
    }
}

}  // namespace archenc

using namespace archenc;

// Only the header is written here, as s.data already holds encoded entries. It appends to out, so
// repeated calls build the run of segments that decodeBlob() walks.
void ArchiveStore::encodeSeg(const Seg& s, std::string& out) {
    putVarint(out, uint64_t(s.unit));
    putZig(out, s.base);
    putVarint(out, s.n);
    out.append(s.data.data(), s.data.size());
}

bool ArchiveStore::decodeBlob(const unsigned char* p, size_t len, TFld::Type type, std::vector<ArchVal>& out,
                              int64_t beg, int64_t end) {
    // Every step is checked: damaged bytes end the decoding (the caller drops what it gave),
    // and time arithmetic that would leave 64 bits is damage too, never wrapped.
    Reader r{p, p + len};
    size_t keep = out.size();
    while (r.p < r.e) {
        uint64_t unit = r.varint();
        int64_t tm = r.zig();
        uint64_t n = r.varint();
        // An entry takes at least two bytes, a step and a tag, so a count above the blob's length
        // can't be real. The unit must fit the signed multiplication below.
        if (r.bad || unit == 0 || unit > uint64_t(INT64_MAX) || n > len) break;
        bool ok = true;
        for (uint64_t i = 0; i < n; i++) {
            int64_t d = r.zig(), step;
            // Steps add up from the base and may go backwards: base 1000, unit 10 and steps 0, 3,
            // -1 give 1000, 1030, 1020.
            if (r.bad || __builtin_mul_overflow(d, int64_t(unit), &step) || __builtin_add_overflow(tm, step, &tm)) {
                ok = false;
                break;
            }
            TVariant v = getValue(r, type);
            if (r.bad) {
                ok = false;
                break;
            }
            // Values outside the range are still decoded, because the next time builds on this one
            // and the next entry starts where this one ends.
            if (tm >= beg && tm <= end) out.push_back({tm, std::move(v)});
        }
        if (!ok) break;
    }
    if (r.p != r.e || r.bad) {
        // Only this call's values are dropped; what out held from earlier blocks stays.
        out.resize(keep);
        return false;
    }
    return true;
}

}  // namespace OSCADA
