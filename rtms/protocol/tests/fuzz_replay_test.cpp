// Replays the committed fuzz corpus, and every input that once broke an
// invariant (corpus/regressions), through both fuzz harnesses.
#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "harness.h"

namespace {

// A directory that cannot be opened gives an empty list, so the caller has to decide whether that
// is an error. Names starting with a dot are skipped, which also drops "." and "..". The order is
// whatever readdir yields.
std::vector<std::string> filesIn(const std::string &dir) {
    std::vector<std::string> out;
    if (DIR *d = ::opendir(dir.c_str())) {
        while (const dirent *e = ::readdir(d))
            if (e->d_name[0] != '.') out.push_back(dir + "/" + e->d_name);
        ::closedir(d);
    }
    return out;
}

std::vector<uint8_t> readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(FuzzReplay, CorpusAndRegressionsKeepEveryInvariant) {
    size_t replayed = 0;
    for (const char *sub : {"read_frame", "receive", "regressions"}) {
        const auto files = filesIn(std::string(RTMS_FUZZ_CORPUS_DIR) + "/" + sub);
        // Only regressions may be empty or absent; an empty seed corpus would otherwise pass
        // without testing anything.
        if (std::string(sub) != "regressions") {
            EXPECT_FALSE(files.empty()) << sub << " corpus missing";
        }
        for (const auto &f : files) {
            // Each file goes through both harnesses, whichever directory it came from.
            const auto bytes = readFile(f);
            const char *e1 = rtmsfuzz::readFrameStream(bytes.data(), bytes.size());
            // A harness returns null when its invariants held, otherwise the text of the failure.
            // The message is streamed only on failure, so e1 is never null there.
            EXPECT_EQ(e1, nullptr) << f << ": " << e1;
            const char *e2 = rtmsfuzz::receiveStream(bytes.data(), bytes.size());
            EXPECT_EQ(e2, nullptr) << f << ": " << e2;
            ++replayed;
        }
    }
    EXPECT_GT(replayed, 0u);
}
