// TVariant: the host's dynamically typed value (none, boolean, integer, real, string).
// Type tests look at the variant's own type: an integer 5 is not a string and "5" is not an integer.
#pragma once

#include <cstdint>
#include <string>

namespace OSCADA {

// Markers of a value that is not set, one per type.
constexpr char EVAL_BOOL = 2;
constexpr int64_t EVAL_INT = INT64_MIN + 1;
constexpr double EVAL_REAL = -1.79e308;
extern const char* const EVAL_STR;  // "<EVAL>"

class TVariant {
public:
    enum Type { Null = 0, Boolean, Integer, Real, String };

    TVariant() = default;
    TVariant(bool v) : mType(Boolean), mB(v) {}
    TVariant(char v) : mType(Boolean), mB(v != 0), mEvalBool(v == EVAL_BOOL) {}
    TVariant(int v) : mType(Integer), mI(v) {}
    TVariant(long v) : mType(Integer), mI(v) {}
    TVariant(long long v) : mType(Integer), mI(v) {}
    TVariant(unsigned v) : mType(Integer), mI(v) {}
    TVariant(double v) : mType(Real), mR(v) {}
    TVariant(const char* v) : mType(String), mS(v ? v : "") {}
    TVariant(const std::string& v) : mType(String), mS(v) {}

    Type type() const { return mType; }
    bool isNull() const { return mType == Null; }
    // True for the type's "not set" marker (and for none).
    bool isEVal() const;

    // Conversions; a none value converts to the marker of the asked type.
    char getB() const;  // 0, 1 or EVAL_BOOL
    int64_t getI() const;
    double getR() const;
    std::string getS() const;

    void setB(bool v) { *this = TVariant(v); }
    void setI(int64_t v) { *this = TVariant((long long)v); }
    void setR(double v) { *this = TVariant(v); }
    void setS(const std::string& v) { *this = TVariant(v); }

    bool operator==(const TVariant& o) const;
    bool operator!=(const TVariant& o) const { return !(*this == o); }

private:
    Type mType = Null;
    bool mB = false;
    bool mEvalBool = false;
    // Only the one of the type is read (every read dispatches on mType): a value in every
    // attribute and every archived value of a batch, so one word rather than two.
    union {
        int64_t mI = 0;
        double mR;
    };
    std::string mS;
};

}  // namespace OSCADA
