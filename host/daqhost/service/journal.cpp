// Message lines for the journal.
#include "journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <streambuf>

#include "oscada/tmess.h"

namespace daqsvc {

int journalPriority(int level) {
    if (level < 0) level = 0;
    if (level > 7) level = 7;
    return 7 - level;
}

std::string journalLine(int level, const std::string& categ, const std::string& text) {
    std::string out = "<" + std::to_string(journalPriority(level)) + ">" + categ + ": ";
    out.reserve(out.size() + text.size() + 1);
    for (char c : text) out += (c == '\n' || c == '\r') ? ' ' : c;
    out += '\n';
    return out;
}

bool stderrIsJournal() {
    const char* js = getenv("JOURNAL_STREAM");
    if (!js || !*js) return false;
    uintmax_t dev = 0, ino = 0;
    char tail = 0;
    if (sscanf(js, "%ju:%ju%c", &dev, &ino, &tail) != 2) return false;
    struct stat st;
    if (fstat(STDERR_FILENO, &st) != 0) return false;
    return uintmax_t(st.st_dev) == dev && uintmax_t(st.st_ino) == ino;
}

namespace {

// Writes what it is given to standard error, "<3>" before each line. Used by the main thread
// alone (std::cerr of the station program), so it keeps no lock.
class ErrorLineBuf : public std::streambuf {
protected:
    int overflow(int c) override {
        if (c == traits_type::eof()) return 0;
        if (atLineStart && fputs("<3>", stderr) < 0) return traits_type::eof();
        atLineStart = c == '\n';
        return fputc(c, stderr) == EOF ? traits_type::eof() : c;
    }
    int sync() override { return fflush(stderr); }

private:
    bool atLineStart = true;
};

}  // namespace

void cerrToJournal() {
    // Never freed: std::cerr is flushed at exit, after the destruction of function statics.
    static ErrorLineBuf* buf = new ErrorLineBuf;
    std::cerr.rdbuf(buf);
}

void printToJournal() {
    OSCADA::Mess->setPrinter([](const OSCADA::TMess::SRec& r) {
        std::string line = journalLine(r.level, r.categ, r.mess);
        fwrite(line.data(), 1, line.size(), stderr);
    });
}

}  // namespace daqsvc
