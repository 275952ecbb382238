// Replays the web fuzz target's seeds and every input it once broke the web page with
// (host/webfuzz/corpus and its regressions/) on the fuzz station: each answer must be sound.
#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "../webfuzz/web_input.h"

namespace {

std::string corpusDir() {
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/../webfuzz/corpus";
}

std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.' && e->d_type != DT_DIR) out.push_back(dir + "/" + e->d_name);
        ::closedir(d);
    }
    return out;
}

TEST(WebFuzzReplay, SeedsAndFoundInputsGetSoundAnswers) {
    std::vector<std::string> files = filesIn(corpusDir());
    for (auto& f : filesIn(corpusDir() + "/regressions")) files.push_back(f);
    ASSERT_GT(files.size(), 5u) << corpusDir();
    hostfuzz::Station st;
    for (const std::string& f : files) {
        std::ifstream in(f, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        st.reset();
        daqweb::HttpResponse r = webfuzz::app().handle(webfuzz::parseInput(text));
        EXPECT_EQ(webfuzz::answerFault(r), nullptr) << f << ": " << r.status << " " << r.body.substr(0, 300);
    }
}

}  // namespace
