// A check that stops the program: the lines the runner printed before it, up to the stopping
// check's name, reach stdout whole when stdout is a file or a pipe, which stdio buffers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdio>
#include <string>

namespace {

// What fd holds from where its reads stand until its end: a file's end, or a pipe's last writer
// gone.
std::string readToEnd(int fd) {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    return text;
}

TEST(RunnerStopDeathTest, EarlierLinesReachAFileOrAPipe) {
    GTEST_FLAG_SET(death_test_style, "fast");
    for (const bool pipe_out : {false, true}) {
        SCOPED_TRACE(pipe_out ? "stdout a pipe" : "stdout a regular file");
        int ends[2] = {-1, -1};  // read, write
        std::FILE* file = nullptr;
        if (pipe_out) {
            ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        } else {
            file = std::tmpfile();
            ASSERT_NE(file, nullptr);
            ends[0] = ends[1] = fileno(file);
        }
        // The probe's second check stops; its third never runs and no summary is printed.
        EXPECT_EXIT(
            (dup2(ends[1], STDOUT_FILENO),
             execl(VYK_CHECK_STOP_PROBE, VYK_CHECK_STOP_PROBE, static_cast<char*>(nullptr))),
            ::testing::KilledBySignal(SIGABRT), "^panic: index out of bounds: index 1, len 1\n");
        if (pipe_out) {
            close(ends[1]);
        } else {
            lseek(ends[0], 0, SEEK_SET);
        }
        EXPECT_EQ(readToEnd(ends[0]), "1/3 m.test.passes...OK\n2/3 m.test.stops...");
        if (pipe_out) {
            close(ends[0]);
        } else {
            std::fclose(file);
        }
    }
}

}  // namespace
