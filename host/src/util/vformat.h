// printf-style formatting into a std::string, shared by strMess and the TError constructors.
#pragma once

#include <cstdarg>
#include <string>

namespace OSCADA {
namespace util {

// Formats `fmt` with the arguments of `ap` (which is left untouched: it is copied before use).
// The result may be of any length.
std::string vformat(const char* fmt, va_list ap);

}  // namespace util
}  // namespace OSCADA
