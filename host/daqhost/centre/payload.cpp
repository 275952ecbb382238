/*
 * Turns station values into Sparkplug metrics. The field type picks both the datatype code and the
 * value slot, so the two agree, and the quality travels beside the value as a property of the
 * metric.
 */
#include "payload.h"

#include <chrono>

using namespace OSCADA;

namespace daqcentre {

uint32_t spTypeOf(TFld::Type t) {
    switch (t) {
        case TFld::Boolean: return SpBoolean;
        case TFld::Integer: return SpInt64;
        case TFld::Real: return SpDouble;
        default: return SpString;
    }
}

void spSetValue(spb::Payload::Metric& m, TFld::Type t, const TVariant& v) {
    m.set_datatype(spTypeOf(t));
    // The datatype is already set at this point, so a metric sent as null still tells its type.
    if (v.isEVal()) {
        m.set_is_null(true);
        return;
    }
    switch (t) {
        case TFld::Boolean: m.set_boolean_value(v.getB() == 1); break;
        case TFld::Integer: m.set_long_value(uint64_t(v.getI())); break;  // two's complement bits
        case TFld::Real: m.set_double_value(v.getR()); break;
        default: m.set_string_value(v.getS()); break;
    }
}

void spSetQuality(spb::Payload::Metric& m, int32_t q) {
    auto* ps = m.mutable_properties();
    ps->add_keys("Quality");
    auto* pv = ps->add_values();
    pv->set_type(3);  // Int32
    pv->set_int_value(uint32_t(q));
}

int32_t spQualityOf(const TVariant& v, int q) {
    // The missing value is tested first: without a value, even quality Bad goes out as 500, not 0.
    if (v.isEVal() || q == TVal::Stale) return QualStale;
    return q == TVal::Bad ? QualBad : QualGood;
}

int64_t nowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace daqcentre
