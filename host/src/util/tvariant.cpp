// TVariant conversions. Each type's "not set" marker converts to the marker of the asked type,
// so a value that was never set stays recognisable whatever it is read as.
#include "oscada/tvariant.h"

#include <cmath>
#include <strings.h>

#include "oscada/strfunc.h"

namespace OSCADA {

const char* const EVAL_STR = "<EVAL>";

bool TVariant::isEVal() const {
    switch (mType) {
        case Null: return true;
        case Boolean: return mEvalBool;
        case Integer: return mI == EVAL_INT;
        case Real: return mR == EVAL_REAL;
        case String: return mS == EVAL_STR;
    }
    return false;
}

char TVariant::getB() const {
    if (isEVal()) return EVAL_BOOL;
    switch (mType) {
        case Boolean: return mB;
        case Integer: return mI != 0;
        case Real: return mR != 0;
        // "true"/"false" as words, otherwise the leading number: "1", "0.5" and "-3" are true.
        case String:
            if (strcasecmp(mS.c_str(), "true") == 0) return 1;
            if (strcasecmp(mS.c_str(), "false") == 0) return 0;
            return s2r(mS) != 0;
        default: return EVAL_BOOL;
    }
}

int64_t TVariant::getI() const {
    if (isEVal()) return EVAL_INT;
    switch (mType) {
        case Boolean: return mB;
        case Integer: return mI;
        case Real:
            // Truncated toward zero; what does not fit a 64-bit integer (and NaN) is not a value.
            if (std::isnan(mR) || mR >= 9.2233720368547758e18 || mR <= -9.2233720368547758e18) return EVAL_INT;
            return (int64_t)mR;
        case String: return s2i(mS);
        default: return EVAL_INT;
    }
}

double TVariant::getR() const {
    if (isEVal()) return EVAL_REAL;
    switch (mType) {
        case Boolean: return mB;
        case Integer: return (double)mI;
        case Real: return mR;
        case String: return s2r(mS);
        default: return EVAL_REAL;
    }
}

std::string TVariant::getS() const {
    if (isEVal()) return mType == String ? mS : EVAL_STR;
    switch (mType) {
        case Boolean: return mB ? "1" : "0";
        case Integer: return i2s(mI);
        case Real: return r2s(mR);
        case String: return mS;
        default: return EVAL_STR;
    }
}

// Values of one type compare as that type. Mixed types compare in the richer one: with a string
// as texts, else with a real as reals, else as integers. None equals only none.
bool TVariant::operator==(const TVariant& o) const {
    if (mType == Null || o.mType == Null) return mType == o.mType;
    if (mType == String || o.mType == String) return getS() == o.getS();
    if (mType == Real || o.mType == Real) return getR() == o.getR();
    if (mType == Boolean && o.mType == Boolean) return getB() == o.getB();
    return getI() == o.getI();
}

}  // namespace OSCADA
