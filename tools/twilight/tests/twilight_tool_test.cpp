// Runs the twilight tool as a process and checks what it prints and how it exits.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// exitCode stays -1 when the pipes cannot be made, which matches neither of the codes the tests
// expect.
struct ToolRun {
    int exitCode = -1;
    std::string out, err;
};

// Starts the tool with args, collects both output streams until it ends.
ToolRun runTool(const std::vector<std::string> &args) {
    int outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        close(outPipe[0]);
        close(outPipe[1]);
        close(errPipe[0]);
        close(errPipe[1]);
        std::vector<char *> argv;
        // execv takes pointers to non-const char, hence the casts. The strings still belong to
        // args, and the list must end with a null pointer.
        argv.push_back(const_cast<char *>(TWILIGHT_TOOL));
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(TWILIGHT_TOOL, argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and the stdio buffers
        // copied from the test process, which exit would run and flush a second time.
        _exit(127);
    }
    // The parent has to give up its write ends, or read would not report end of file after the
    // tool exits and the loop would wait forever.
    close(outPipe[1]);
    close(errPipe[1]);
    ToolRun run;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&run.out, &run.err};
    int open = 2;
    // Both pipes are watched together. Reading one to its end first could block for good if the
    // tool filled the other and waited for room.
    while (open > 0 && poll(fds, 2, -1) > 0) {
        for (int i = 0; i < 2; ++i) {
            // Any event counts, not just POLLIN: a pipe closed without data may report POLLHUP
            // alone, and read then returns 0.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
            // One read may bring only part of the output. The 367-line table, at 88 bytes a line,
            // is 32296 bytes and takes at least eight reads.
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                // poll skips negative descriptors, so the finished stream no longer wakes the
                // loop.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    // Waiting comes after both streams have ended, so the tool cannot be stuck on a full pipe
    // here.
    waitpid(pid, &status, 0);
    // A tool ended by a signal has no exit code and gives -1.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    // getline drops the newline, and the one that ends the output adds no empty entry, so the size
    // is the number of lines printed.
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

const std::vector<std::string> kMoscow = {"55.753215", "37.622504", "3"};

std::vector<std::string> moscow(std::vector<std::string> more) {
    std::vector<std::string> args = kMoscow;
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

TEST(TwilightTool, PrintsTheDayAsATable) {
    const ToolRun run = runTool(moscow({"2024-03-20"}));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::vector<std::string> rows = lines(run.out);
    ASSERT_EQ(rows.size(), 2u) << run.out;
    EXPECT_EQ(rows[0],
              "date        day astr.beg naut.beg civ.beg  sunrise  sunset   civ.end  naut.end astr.end");
    // Day 80 is 31 + 29 + 20, with the leap day counted.
    EXPECT_EQ(rows[1],
              "2024-03-20   80 04:23:09 05:09:42 05:53:39 06:30:33 18:44:21 19:21:17 20:05:17 20:51:59");
}

TEST(TwilightTool, JsonLinesHaveExactlyTheKeysAndNullForMissingEvents) {
    const ToolRun run = runTool(moscow({"2024-03-20", "--json", "--days", "2"}));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<std::string> rows = lines(run.out);
    ASSERT_EQ(rows.size(), 2u) << run.out;
    EXPECT_EQ(
        rows[0],
        R"({"date":"2024-03-20","yearDay":80,"riseAstronomical":"04:23:09","riseNautical":"05:09:42",)"
        R"("riseCivil":"05:53:39","riseOfficial":"06:30:33","setOfficial":"18:44:21","setCivil":"19:21:17",)"
        R"("setNautical":"20:05:17","setAstronomical":"20:51:59"})");
    EXPECT_EQ(rows[1].rfind(R"({"date":"2024-03-21","yearDay":81,)", 0), 0u) << rows[1];

    // At latitude 55.75 the midsummer sun sinks about 90 - 55.75 - 23.44 = 10.8 degrees below the
    // horizon: past the 6 of civil twilight, short of the 12 and 18 of the other two. The option
    // also stands before the date here.
    const ToolRun white = runTool(moscow({"--json", "2024-06-21"}));
    ASSERT_EQ(white.exitCode, 0) << white.err;
    const std::vector<std::string> whiteRows = lines(white.out);
    ASSERT_EQ(whiteRows.size(), 1u);
    EXPECT_NE(whiteRows[0].find(R"("riseAstronomical":null,"riseNautical":null,"riseCivil":"02:43:)"),
              std::string::npos)
        << whiteRows[0];
    // The closing brace in the pattern pins setAstronomical as the last key.
    EXPECT_NE(whiteRows[0].find(R"("setNautical":null,"setAstronomical":null})"), std::string::npos)
        << whiteRows[0];
}

// Dates are stepped through the calendar: month ends, 29 February and the new year.
TEST(TwilightTool, DaysStepThroughTheCalendar) {
    const ToolRun run = runTool(moscow({"2023-12-30", "--days=3", "--json"}));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<std::string> rows = lines(run.out);
    ASSERT_EQ(rows.size(), 3u);
    // The 35 characters include the comma after the day number, so the whole number is compared; a
    // one-digit day makes it 33.
    EXPECT_EQ(rows[0].substr(0, 35), R"({"date":"2023-12-30","yearDay":364,)");
    EXPECT_EQ(rows[1].substr(0, 35), R"({"date":"2023-12-31","yearDay":365,)");
    EXPECT_EQ(rows[2].substr(0, 33), R"({"date":"2024-01-01","yearDay":1,)");

    const ToolRun year = runTool(moscow({"2024-01-01", "--days", "366"}));
    ASSERT_EQ(year.exitCode, 0) << year.err;
    const std::vector<std::string> table = lines(year.out);
    ASSERT_EQ(table.size(), 367u);  // header and one row per day
    // Row 0 is the header, so the index equals the day number: 31 + 29 = 60 for 29 February. The
    // 15 characters are the date, a space and the day in four places.
    EXPECT_EQ(table[60].substr(0, 15), "2024-02-29   60");
    EXPECT_EQ(table[61].substr(0, 15), "2024-03-01   61");
    EXPECT_EQ(table[366].substr(0, 15), "2024-12-31  366");
}

TEST(TwilightTool, InvalidInputIsRefusedWithExitCode2) {
    // Each line breaks one rule, such as a leap day in 2023, a number with a tail, or a run that
    // leaves the calendar on its second day.
    const std::vector<std::vector<std::string>> cases = {
        {"north", "37.6", "3", "2024-03-20"},
        {"55.7", "37.6", "3", "2024-02-30"},
        {"55.7", "37.6", "3", "2023-02-29"},
        {"55.7", "37.6", "3", "20-03-2024"},
        {"91", "37.6", "3", "2024-03-20"},
        {"55.7", "37.6", "3.5x", "2024-03-20"},
        {"nan", "37.6", "3", "2024-03-20"},
        {"55.7", "37.6", "3"},
        {"55.7", "37.6", "3", "2024-03-20", "--days", "0"},
        {"55.7", "37.6", "3", "2024-03-20", "--days"},
        {"55.7", "37.6", "3", "3000-12-31", "--days", "2"},
        {"55.7", "37.6", "3", "2024-03-20", "--hours", "2"},
    };
    for (const std::vector<std::string> &args : cases) {
        std::string line;
        for (const std::string &a : args) line += a + " ";
        SCOPED_TRACE(line);
        const ToolRun run = runTool(args);
        // EXPECT rather than ASSERT lets the remaining cases run after a failure; the trace names
        // the arguments.
        EXPECT_EQ(run.exitCode, 2);
        // Nothing may reach stdout, even for the run from 3000-12-31, whose first day is valid.
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err.rfind("twilight: ", 0), 0u) << run.err;
    }
    const ToolRun run = runTool({"north", "37.6", "3", "2024-03-20"});
    EXPECT_NE(run.err.find("latitude 'north' is not a number"), std::string::npos) << run.err;
    const ToolRun date = runTool({"55.7", "37.6", "3", "2024-02-30"});
    EXPECT_NE(date.err.find("date '2024-02-30' does not exist"), std::string::npos) << date.err;
}

TEST(TwilightTool, NegativeCoordinatesAreNotOptions) {
    // All three numbers begin with a single dash, which parseArgs() must take as values.
    const ToolRun run = runTool({"-34.6037", "-58.3816", "-3", "2024-06-21", "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(lines(run.out).size(), 1u);
}

}  // namespace
