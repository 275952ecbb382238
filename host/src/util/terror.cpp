// TError constructors: printf-style messages.
#include "oscada/terror.h"

#include <cstdarg>

#include "vformat.h"

namespace OSCADA {

// Leaves cod at 0; a null cat is stored as empty text, and a null fmt gives an empty message.
TError::TError(const char* cat, const char* fmt, ...) : cod(0), cat(cat ? cat : "") {
    va_list ap;
    va_start(ap, fmt);
    mess = util::vformat(fmt, ap);
    va_end(ap);
}

TError::TError(int cod, const char* cat, const char* fmt, ...) : cod(cod), cat(cat ? cat : "") {
    va_list ap;
    va_start(ap, fmt);
    // Formatted in full here, so pointer arguments need only live until the constructor returns.
    mess = util::vformat(fmt, ap);
    va_end(ap);
}

}  // namespace OSCADA
