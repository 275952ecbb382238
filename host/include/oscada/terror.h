// TError: the exception every host-facing operation throws. The category is normally the node
// path of the object that failed; an error with empty category and text is the "skip" signal a
// controller gives when asked to load from a storage that is not its own.
#pragma once

#include <exception>
#include <string>

namespace OSCADA {

class TError : public std::exception {
public:
    TError() = default;
    TError(const char* cat, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    TError(int cod, const char* cat, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
    TError(const std::string& cat, const std::string& mess) : cod(0), cat(cat), mess(mess) {}

    const char* what() const noexcept override { return mess.c_str(); }

    int cod = 0;
    std::string cat;
    std::string mess;
};

}  // namespace OSCADA
