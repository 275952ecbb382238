// Sparkplug B payloads: building metrics from station values and reading commands.
#pragma once

#include <cstdint>
#include <string>

#include "oscada/tconfig.h"
#include "oscada/tvalue.h"
#include "oscada/tvariant.h"
#include "sparkplug.pb.h"

namespace daqcentre {

// Sparkplug datatype codes this station uses.
enum SpType : uint32_t { SpInt64 = 4, SpDouble = 10, SpBoolean = 11, SpString = 12 };
// Sparkplug quality codes (property "Quality", Int32).
enum SpQuality : int32_t { QualBad = 0, QualGood = 192, QualStale = 500 };

uint32_t spTypeOf(OSCADA::TFld::Type t);
// Fills a metric's datatype and value (is_null for the station's "not set" marker).
void spSetValue(spb::Payload::Metric& m, OSCADA::TFld::Type t, const OSCADA::TVariant& v);
void spSetQuality(spb::Payload::Metric& m, int32_t q);
// The quality a value goes out with: a value the station does not have (never set, or the gap
// kept where it went stale) is STALE; otherwise the attribute's own quality (`q`, a
// TVal::Quality: good, stale or bad).
int32_t spQualityOf(const OSCADA::TVariant& v, int q);
// Milliseconds since 1970 from the station's microseconds.
inline uint64_t spMs(int64_t us) { return us > 0 ? uint64_t(us / 1000) : 0; }
int64_t nowUs();

}  // namespace daqcentre
