// libFuzzer target: the web pages and API (WebApp::handle) on the fuzz station. Each input is one
// request in the text form of web_input.h; the station is reset before it, so a finding replays
// on its own. Every answer must be an HTTP status below 500, and JSON that parses.
#include <cstdio>
#include <cstdlib>

#include "web_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static hostfuzz::Station* st = new hostfuzz::Station();
    st->reset();
    std::string in(reinterpret_cast<const char*>(data), size);
    daqweb::HttpResponse r = webfuzz::app().handle(webfuzz::parseInput(in));
    if (const char* fault = webfuzz::answerFault(r)) {
        fprintf(stderr, "%s: %d %s\n", fault, r.status, r.body.substr(0, 400).c_str());
        abort();
    }
    return 0;
}
