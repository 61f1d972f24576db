// The stop of a broken contract as a user's program meets it: a real program, its exit signal,
// and the whole of what it prints, under threads, exits during the stop and after its hold,
// fork, cancellation, signal handlers and alternate stacks, failing, slow and interrupted writes,
// deep stacks, low memory, a locked stderr and a locked loader, an ignored SIGABRT.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// ---------------------------------------------------------------------------------------------
// Running a program

enum class Stderr {
    file,
    gone_pipe,
    closed,
    full_device,
    // A pipe that the test drains 4 KiB a millisecond once the program closes its fd 3 (or
    // ends), so that a program can hold its own stop in a full pipe.
    slow_pipe,
};

struct Outcome {
    int status = 0;      // as waitpid gives it
    bool ended = false;  // false: it was still running after a minute and was killed
    std::string out, err;
    // What a sanitizer runtime reported, which it writes to files of its own rather than into
    // the program's stderr: under load it may warn before the stop, and that is not the stop's.
    std::string runtime;
};

std::string readAll(std::FILE* f) {
    std::string text;
    std::rewind(f);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        text.append(buf, n);
    std::fclose(f);
    return text;
}

// Reads a slow_pipe: waits for the release, then drains the pipe until every writer has gone or
// the minute is up.
std::string drainSlowly(int stderr_pipe, int release_pipe) {
    pollfd released{release_pipe, POLLIN, 0};
    poll(&released, 1, 60000);
    close(release_pipe);
    std::string text;
    char buf[4096];
    for (int i = 0; i < 6000; ++i) {
        pollfd readable{stderr_pipe, POLLIN, 0};
        if (poll(&readable, 1, 10) <= 0) continue;
        const ssize_t n = read(stderr_pipe, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        usleep(1000);
    }
    close(stderr_pipe);
    return text;
}

// This process's environment, with every sanitizer runtime's reports sent to files under dir.
std::vector<std::string> environmentLoggingTo(const std::string& dir) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        env.emplace_back(*e);
    for (const std::string name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
        const char* options = std::getenv(name.c_str());
        std::string entry = name + "=" + (options != nullptr ? options : "");
        entry += ":log_path=" + dir + "/" + name;
        std::erase_if(env, [&](const std::string& e) { return e.starts_with(name + "="); });
        env.push_back(entry);
    }
    return env;
}

// The files under dir, one after another; each is removed, then dir.
std::string takeFiles(const std::string& dir) {
    std::string text;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* entry = readdir(d)) {
            if (entry->d_name[0] == '.') continue;
            const std::string path = dir + "/" + entry->d_name;
            if (std::FILE* f = std::fopen(path.c_str(), "r")) text += readAll(f);
            std::remove(path.c_str());
        }
        closedir(d);
    }
    rmdir(dir.c_str());
    return text;
}

// Runs program with args, stdout to a file and stderr as given, after in_child (where given) in
// the child before exec; waits at most a minute.
Outcome run(const char* program, std::vector<std::string> args, Stderr err = Stderr::file,
            void (*in_child)() = nullptr) {
    char runtime_dir[] = "/tmp/vyk_stop_test_XXXXXX";
    if (mkdtemp(runtime_dir) == nullptr) std::abort();
    std::vector<std::string> env = environmentLoggingTo(runtime_dir);
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::FILE* out_file = std::tmpfile();
    std::FILE* err_file = std::tmpfile();
    int pipe_fds[2] = {-1, -1};
    int release_fds[2] = {-1, -1};
    if ((err == Stderr::gone_pipe || err == Stderr::slow_pipe) && pipe(pipe_fds) != 0) std::abort();
    if (err == Stderr::slow_pipe && pipe(release_fds) != 0) std::abort();
    std::vector<char*> argv = {const_cast<char*>(program)};
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fileno(out_file), STDOUT_FILENO);
        switch (err) {
            case Stderr::file:
                dup2(fileno(err_file), STDERR_FILENO);
                break;
            case Stderr::gone_pipe:
                dup2(pipe_fds[1], STDERR_FILENO);
                close(pipe_fds[0]);
                close(pipe_fds[1]);
                break;
            case Stderr::closed:
                close(STDERR_FILENO);
                break;
            case Stderr::full_device: {
                const int full = open("/dev/full", O_WRONLY);
                dup2(full, STDERR_FILENO);
                close(full);
                break;
            }
            case Stderr::slow_pipe:
                dup2(pipe_fds[1], STDERR_FILENO);
                dup2(release_fds[1], 3);
                for (int fd : {pipe_fds[0], pipe_fds[1], release_fds[0], release_fds[1]})
                    if (fd > 3) close(fd);
                break;
        }
        if (in_child != nullptr) in_child();
        execve(program, argv.data(), envp.data());
        _exit(127);
    }
    Outcome outcome;
    if (err == Stderr::gone_pipe) {
        close(pipe_fds[0]);  // the reader is gone before the program writes
        close(pipe_fds[1]);
    }
    if (err == Stderr::slow_pipe) {
        close(pipe_fds[1]);
        close(release_fds[1]);
        outcome.err = drainSlowly(pipe_fds[0], release_fds[0]);
    }
    for (int i = 0; i < 6000 && !outcome.ended; ++i) {
        outcome.ended = waitpid(pid, &outcome.status, WNOHANG) == pid;
        if (!outcome.ended) usleep(10000);
    }
    if (!outcome.ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &outcome.status, 0);
    }
    outcome.out = readAll(out_file);
    if (err != Stderr::slow_pipe) outcome.err = readAll(err_file);
    outcome.runtime = takeFiles(runtime_dir);
    return outcome;
}

// ---------------------------------------------------------------------------------------------
// Reading a stop

struct FrameLine {
    std::string pc, function, location;
};

struct Stop {
    std::string message;
    bool has_trace = false;
    std::vector<FrameLine> frames;  // one per function, so inlined ones share a pc
    int trace_errors = 0;
    std::optional<std::size_t> left_out;  // machine frames not shown
    std::size_t countFunctions(const std::string& prefix) const {
        std::size_t n = 0;
        for (const FrameLine& f : frames)
            n += f.function.rfind(prefix, 0) == 0;
        return n;
    }
};

bool isDigits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The part of line between prefix and suffix, when it has both.
std::optional<std::string_view> between(std::string_view line, std::string_view prefix,
                                        std::string_view suffix) {
    if (line.size() < prefix.size() + suffix.size() || !line.starts_with(prefix) ||
        !line.ends_with(suffix))
        return std::nullopt;
    return line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
}

// "  0x<sixteen hex digits> in <function>".
std::optional<FrameLine> frameLine(std::string_view line) {
    const std::optional<std::string_view> rest = between(line, "  0x", "");
    if (!rest || rest->size() < 21 || rest->substr(16, 4) != " in ") return std::nullopt;
    const std::string_view pc = rest->substr(0, 16);
    if (pc.find_first_not_of("0123456789abcdef") != std::string_view::npos) return std::nullopt;
    return FrameLine{std::string(pc), std::string(rest->substr(20)), ""};
}

// "      at <file>:<line>".
std::optional<std::string_view> atLine(std::string_view line) {
    const std::optional<std::string_view> where = between(line, "      at ", "");
    const std::size_t colon = where ? where->rfind(':') : std::string_view::npos;
    if (colon == std::string_view::npos || !isDigits(where->substr(colon + 1))) return std::nullopt;
    return where;
}

// Reads text as one stop, line by line: "panic: <message>", then either "stack trace:" and
// frames ("  0x<pc> in <function>", each with "      at <file>:<line>" where it is known), with
// "  (stack trace incomplete: <what>, <errno>)" anywhere among them and last at most one
// "  (<N> more frames left out)", or, where there is no trace, the one line
// "  (stack trace unavailable: <what>, <errno>)". Anything else, or a cut line, fails.
std::optional<Stop> readStop(const std::string& text, std::string& why) {
    if (text.empty() || text.back() != '\n') {
        why = "the output does not end with a whole line";
        return std::nullopt;
    }
    std::vector<std::string_view> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        lines.push_back(std::string_view(text).substr(at, end - at));
        at = end + 1;
    }
    Stop stop;
    const std::optional<std::string_view> message = between(lines[0], "panic: ", "");
    if (!message) {
        why = "the first line is not the message: " + std::string(lines[0]);
        return std::nullopt;
    }
    stop.message = *message;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const bool last = i + 1 == lines.size();
        const std::optional<FrameLine> frame = frameLine(line);
        const std::optional<std::string_view> at = atLine(line);
        const std::optional<std::string_view> left_out =
            between(line, "  (", " more frames left out)");
        if (i == 1 && line == "stack trace:") {
            stop.has_trace = true;
        } else if (i == 1 && last && between(line, "  (stack trace unavailable: ", ")")) {
            ++stop.trace_errors;
        } else if (stop.has_trace && between(line, "  (stack trace incomplete: ", ")")) {
            ++stop.trace_errors;
        } else if (stop.has_trace && frame) {
            stop.frames.push_back(*frame);
        } else if (!stop.frames.empty() && stop.frames.back().location.empty() && at) {
            stop.frames.back().location = *at;
        } else if (stop.has_trace && last && left_out && isDigits(*left_out)) {
            stop.left_out = std::stoul(std::string(*left_out));
        } else {
            why = "line " + std::to_string(i + 1) + " is not part of a stop: " + std::string(line);
            return std::nullopt;
        }
    }
    return stop;
}

// Text that is exactly one stop with the message given, at most one error of the trace and at
// most 64 frames.
::testing::AssertionResult IsStopText(const char*, const char*, const std::string& text,
                                      const std::string& message) {
    auto failure = [&](const std::string& what) {
        return ::testing::AssertionFailure() << what << "\noutput:\n" << text;
    };
    std::string why;
    const std::optional<Stop> stop = readStop(text, why);
    if (!stop) return failure(why);
    if (stop->message != message) return failure("the message is not \"" + message + "\"");
    if (stop->trace_errors > 1) return failure("an error of the trace is printed more than once");
    if (stop->frames.size() > 64) return failure("more than 64 frames");
    return ::testing::AssertionSuccess();
}

// How the program ended, as a shell would say it.
std::string endOf(const Outcome& outcome) {
    if (!outcome.ended) return "hung";
    if (WIFSIGNALED(outcome.status))
        return "killed by signal " + std::to_string(WTERMSIG(outcome.status));
    return "exited with status " + std::to_string(WEXITSTATUS(outcome.status));
}

// A stop as a user's program must meet it: killed by SIGABRT, nothing on stdout, stderr exactly
// one stop with the message given.
::testing::AssertionResult IsOneStop(const char*, const char*, const Outcome& outcome,
                                     const std::string& message) {
    ::testing::AssertionResult result = ::testing::AssertionSuccess();
    if (endOf(outcome) != "killed by signal " + std::to_string(SIGABRT))
        result = ::testing::AssertionFailure() << "the program " << endOf(outcome) << "\nstderr:\n"
                                               << outcome.err;
    else if (!outcome.out.empty())
        result = ::testing::AssertionFailure() << "stdout is not empty: " << outcome.out;
    else
        result = IsStopText("", "", outcome.err, message);
    if (!result && !outcome.runtime.empty())
        result << "\nthe sanitizer runtime:\n" << outcome.runtime;
    return result;
}

Stop stopOf(const std::string& text) {
    std::string why;
    return readStop(text, why).value_or(Stop{});
}
Stop stopOf(const Outcome& outcome) { return stopOf(outcome.err); }

const char* const kDynamic = VYK_STOP_PROBE;
const char* const kStatic = VYK_STOP_PROBE_STATIC;  // empty where static linking is off
const char* const kSplitDwarf = VYK_STOP_PROBE_SPLIT_DWARF;

// The probe's long message: longer than a pipe holds.
std::string longMessage() {
    std::string text = "long message ";
    for (int i = 0; i < 100000; ++i)
        text += static_cast<char>('0' + i % 10);
    return text;
}

// The probes to run where the way of linking matters.
std::vector<const char*> linkedBothWays() {
    std::vector<const char*> probes = {kDynamic};
    if (*kStatic != '\0') probes.push_back(kStatic);
    return probes;
}

// ---------------------------------------------------------------------------------------------
// The tests

TEST(StopTest, TraceOpensAtTheCallerOfTheStop) {
    struct FirstFrame {
        std::string function, file;  // the file its line is in, where that is checked
    };
    struct Row {
        const char* probe;
        const char* mode;
        const char* message;
        std::vector<FirstFrame> first_frames;  // the trace's first lines, in order
    };
    // A direct panic opens at its caller; an index stop at the check, inlined or not, then the
    // function it stands in. The message is the view given, not the text behind it.
    const Row rows[] = {
        {kDynamic,
         "direct",
         "direct stop: the view ends here",
         {{"stopsHere()", "stop_probe.cpp"}, {"main", "stop_probe.cpp"}}},
        {kDynamic,
         "index",
         "index out of bounds: index 3, len 3",
         // Out of line (-O0), the check's own copy may come without a line.
         {{"vyk_platform::checkIndex(unsigned long, unsigned long)", ""},
          {"indexStop(unsigned long)", "stop_probe.cpp"}}},
        // Debug info with lines but no functions: the symbol table names the frame.
        {kSplitDwarf,
         "direct",
         "direct stop: the view ends here",
         {{"stopsHere()", "stop_probe.cpp"}, {"main", "stop_probe.cpp"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.probe) + " " + row.mode);
        const Outcome outcome = run(row.probe, {row.mode});
        ASSERT_PRED_FORMAT2(IsOneStop, outcome, row.message);
        const Stop stop = stopOf(outcome);
        ASSERT_GE(stop.frames.size(), row.first_frames.size());
        for (std::size_t i = 0; i < row.first_frames.size(); ++i) {
            EXPECT_EQ(stop.frames[i].function, row.first_frames[i].function) << "frame " << i;
            if (row.first_frames[i].file.empty()) continue;
            EXPECT_NE(stop.frames[i].location.find(row.first_frames[i].file + ":"),
                      std::string::npos)
                << "frame " << i << " is at " << stop.frames[i].location;
        }
    }
}

TEST(StopTest, ThreadsBreakingAContractAtOnceGiveOneStop) {
    // 64 threads stop at once, five times in each way of linking; thread K stops with index
    // 100 + K from breaksContract<K>, and only that thread's trace may be printed.
    for (const char* probe : linkedBothWays()) {
        for (int round = 0; round < 5; ++round) {
            SCOPED_TRACE(std::string(probe) + ", round " + std::to_string(round));
            const Outcome outcome = run(probe, {"threads", "64"});
            const Stop stop = stopOf(outcome);
            const std::optional<std::string_view> index =
                between(stop.message, "index out of bounds: index ", ", len 3");
            ASSERT_TRUE(index && isDigits(*index)) << outcome.err;
            ASSERT_PRED_FORMAT2(IsOneStop, outcome, stop.message);
            const std::string k = std::to_string(std::stoul(std::string(*index)) - 100);
            EXPECT_EQ(stop.countFunctions("void breaksContract<"), 1u) << outcome.err;
            EXPECT_EQ(stop.countFunctions("void breaksContract<" + k + "ul>()"), 1u) << outcome.err;
        }
    }
}

TEST(StopTest, ExitDuringTheStopStillEndsBySigabrt) {
    // A detached thread stops; once its message is out, main returns, another thread calls
    // exit(0), or a static object's destructor, run by the exit, takes 100 ms more. Each would
    // end the process with status 0 before the trace is out.
    struct Row {
        std::vector<std::string> args;
        std::size_t index;
    };
    const Row rows[] = {
        {{"exit-during-stop", "return"}, 5},
        {{"exit-during-stop", "exit"}, 5},
        {{"destructor-stop"}, 10},
    };
    for (const char* probe : linkedBothWays()) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(probe) + " " + row.args.back());
            const Outcome outcome = run(probe, row.args);
            ASSERT_PRED_FORMAT2(
                IsOneStop, outcome,
                "index out of bounds: index " + std::to_string(row.index) + ", len 3");
            const Stop stop = stopOf(outcome);
            ASSERT_GE(stop.frames.size(), 2u);
            EXPECT_EQ(stop.frames[1].function, "indexStop(unsigned long)");
        }
    }
}

TEST(StopTest, StopAfterTheExitHoldPrintsItsMessageAndAbortsAtOnce) {
    // The exit has passed the hold and may end the process any moment: the message alone.
    for (const char* probe : linkedBothWays()) {
        SCOPED_TRACE(probe);
        const Outcome outcome = run(probe, {"stop-after-exit-hold"});
        EXPECT_EQ(endOf(outcome), "killed by signal " + std::to_string(SIGABRT));
        EXPECT_EQ(outcome.err, "panic: index out of bounds: index 11, len 3\n");
        EXPECT_EQ(outcome.out, "");
    }
}

TEST(StopTest, ChildForkedDuringAStopHasNoneUnderWay) {
    // The parent's stop is held in a full stderr pipe while it forks. The child's exit gives
    // its status, and its own broken contract its own stop; the probe prints how the child ended
    // and what it wrote on stdout. The parent's stop then goes on, whole.
    for (const char* probe : linkedBothWays()) {
        SCOPED_TRACE(probe);
        const Outcome exits = run(probe, {"fork-during-stop", "exit"}, Stderr::slow_pipe);
        EXPECT_PRED_FORMAT2(IsStopText, exits.err, longMessage());
        EXPECT_EQ(endOf(exits), "killed by signal " + std::to_string(SIGABRT));
        EXPECT_EQ(exits.out, "child: exited with status 5\n");

        const Outcome stops = run(probe, {"fork-during-stop", "stop"}, Stderr::slow_pipe);
        EXPECT_PRED_FORMAT2(IsStopText, stops.err, longMessage());
        const std::string child_end = "child: killed by signal " + std::to_string(SIGABRT) + "\n";
        ASSERT_TRUE(stops.out.starts_with(child_end)) << stops.out;
        const std::string child_err = stops.out.substr(child_end.size());
        EXPECT_PRED_FORMAT2(IsStopText, child_err, "index out of bounds: index 9, len 3");
        EXPECT_EQ(stopOf(child_err).frames.at(1).function, "indexStop(unsigned long)");
    }
}

TEST(StopTest, CancellationCannotBreakIntoAStop) {
    // The stopping thread, held in a write to a full stderr pipe, and a thread that waits
    // behind it are both cancelled; a cancelled thread would unwind into std::terminate.
    for (const char* probe : linkedBothWays()) {
        SCOPED_TRACE(probe);
        const Outcome outcome = run(probe, {"cancel-during-stop"}, Stderr::slow_pipe);
        ASSERT_PRED_FORMAT2(IsOneStop, outcome, longMessage());
        EXPECT_EQ(stopOf(outcome).frames.at(0).function, "stopsLong()");
    }
}

TEST(StopTest, EveryExitDuringTheStopWaitsForItsAbort) {
    // The stop is held in a full stderr pipe and main's return waits in the hold; then a signal
    // handler on main, or one thread, or eight at once (as many as there are holds), call
    // exit(0). The C library takes a hold off its list for each exit: each must meet one.
    const std::vector<std::string> rows[] = {
        {"exits-while-an-exit-waits", "handler"},
        {"exits-while-an-exit-waits", "threads", "1"},
        {"exits-while-an-exit-waits", "threads", "8"},
    };
    for (const char* probe : linkedBothWays()) {
        for (const std::vector<std::string>& args : rows) {
            SCOPED_TRACE(std::string(probe) + " " + args[1] +
                         (args.size() > 2 ? " " + args[2] : ""));
            const Outcome outcome = run(probe, args, Stderr::slow_pipe);
            ASSERT_PRED_FORMAT2(IsOneStop, outcome, longMessage());
            EXPECT_EQ(stopOf(outcome).frames.at(0).function, "stopsLong()");
        }
    }
}

TEST(StopTest, ExitFromAHandlerThatInterruptsTheStopEndsBySigabrt) {
    // A SIGTERM handler that calls exit(0) interrupts the stop while it is held in a full stderr
    // pipe. The stop can't go on under it, and the exit must not end the process with status 0:
    // what the pipe took of the message is all there is.
    for (const char* probe : linkedBothWays()) {
        SCOPED_TRACE(probe);
        const Outcome outcome = run(probe, {"exit-interrupts-stop"}, Stderr::slow_pipe);
        EXPECT_EQ(endOf(outcome), "killed by signal " + std::to_string(SIGABRT));
        EXPECT_EQ(outcome.out, "");
        const std::string line = "panic: " + longMessage() + "\n";
        EXPECT_FALSE(outcome.err.empty());
        EXPECT_LT(outcome.err.size(), line.size());
        EXPECT_EQ(outcome.err, line.substr(0, outcome.err.size()));
    }
}

TEST(StopTest, TheStopsAbortReachesTheProgramsHandler) {
    // A SIGABRT handler that calls exit(7) ends the process with status 7, after the whole
    // stop; one that breaks a contract itself ends it by SIGABRT at once, printing nothing more.
    for (const char* probe : linkedBothWays()) {
        SCOPED_TRACE(probe);
        const Outcome exits = run(probe, {"abort-handler", "exit"});
        EXPECT_EQ(endOf(exits), "exited with status 7");
        EXPECT_PRED_FORMAT2(IsStopText, exits.err, "index out of bounds: index 14, len 3");
        EXPECT_EQ(exits.out, "");

        const Outcome stops = run(probe, {"abort-handler", "stop"});
        EXPECT_PRED_FORMAT2(IsOneStop, stops, "index out of bounds: index 14, len 3");
    }
}

TEST(StopTest, BlockedTraceStillEndsBySigabrt) {
    // Another thread holds the loader's lock for 30 seconds, and the trace needs it: the stop
    // ends by SIGABRT well before, with what it printed whole: the message, and no frame. So it
    // does where the program starts with SIGABRT ignored, as a shell's trap '' ABRT leaves it.
    struct Row {
        const char* name;
        void (*in_child)();
    };
    const Row rows[] = {
        {"SIGABRT as it comes", nullptr},
        {"SIGABRT ignored", [] { signal(SIGABRT, SIG_IGN); }},
    };
    for (const char* probe : linkedBothWays()) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(probe) + ", " + row.name);
            const Outcome outcome = run(probe, {"loader-locked"}, Stderr::file, row.in_child);
            ASSERT_PRED_FORMAT2(IsOneStop, outcome, "index out of bounds: index 16, len 3");
            EXPECT_EQ(outcome.err, "panic: index out of bounds: index 16, len 3\nstack trace:\n");
        }
    }
}

TEST(StopTest, SignalHandlerInterruptingBusyCodeStillEndsBySigabrt) {
    // A handler breaks a contract in a thread that allocates, or throws and catches, without end:
    // its trace may block on the lock of malloc or of the unwinder that the thread holds, and the
    // stop then ends by the bound, with the lines out by then whole.
    for (const char* probe : linkedBothWays()) {
        for (const char* busy : {"allocating", "unwinding"}) {
            for (int round = 0; round < 2; ++round) {
                SCOPED_TRACE(std::string(probe) + " " + busy + ", round " + std::to_string(round));
                const Outcome outcome = run(probe, {"signal-while-busy", busy});
                EXPECT_PRED_FORMAT2(IsOneStop, outcome, "index out of bounds: index 17, len 3");
            }
        }
    }
}

TEST(StopTest, FaultInTheTraceEndsTheStopBySigabrt) {
    // A signal handler breaks a contract in a thread that spins with its stack and frame
    // pointers cleared: the unwinder faults where it follows them, and the stop ends by SIGABRT
    // as any other, with the lines out by then.
    for (const char* probe : linkedBothWays()) {
        SCOPED_TRACE(probe);
        const Outcome outcome = run(probe, {"fault-in-trace"});
        ASSERT_PRED_FORMAT2(IsOneStop, outcome, "index out of bounds: index 20, len 3");
        EXPECT_EQ(outcome.err, "panic: index out of bounds: index 20, len 3\nstack trace:\n");
    }
}

TEST(StopTest, SignalHandlerOnAnAlternateStackOf32KiBGivesTheWholeStop) {
    // The stack a handler that may stop should have, as the README says: the trace needs about
    // 17 KiB here, where 8 KiB gives the message and then SIGSEGV.
    for (const char* probe : linkedBothWays()) {
        SCOPED_TRACE(probe);
        const Outcome outcome = run(probe, {"alternate-stack", "32768"});
        ASSERT_PRED_FORMAT2(IsOneStop, outcome, "index out of bounds: index 19, len 3");
        EXPECT_EQ(stopOf(outcome).frames.at(1).function, "indexStop(unsigned long)");
    }
}

TEST(StopTest, WritesThatWaitOrEndEarlyLoseNothing) {
    // The long message to a stderr pipe drained slowly: non-blocking, where a write meets
    // EAGAIN and must wait for room; blocking, with a signal handler every millisecond, where a
    // write ends early or fails with EINTR and must go on from where it stopped.
    for (const char* probe : linkedBothWays()) {
        for (const char* mode : {"nonblocking-stderr", "interrupted-writes"}) {
            SCOPED_TRACE(std::string(probe) + " " + mode);
            const Outcome outcome = run(probe, {mode}, Stderr::slow_pipe);
            ASSERT_PRED_FORMAT2(IsOneStop, outcome, longMessage());
            EXPECT_EQ(stopOf(outcome).frames.at(0).function, "stopsLong()");
        }
    }
}

TEST(StopTest, FailedWritesAreDroppedAndTheStopEndsBySigabrt) {
    struct Row {
        const char* name;
        Stderr err;
        void (*in_child)();
        const char* err_text;  // what reaches the file, where stderr is one
    };
    const Row rows[] = {
        {"a pipe whose reader has gone", Stderr::gone_pipe, nullptr, ""},
        {"a closed stderr", Stderr::closed, nullptr, ""},
        {"a full device", Stderr::full_device, nullptr, ""},
        // As ulimit -f leaves it: writes past the limit fail, and would raise SIGXFSZ.
        {"a file at its size limit", Stderr::file,
         [] {
             const rlimit sixteen_bytes{16, 16};
             setrlimit(RLIMIT_FSIZE, &sixteen_bytes);
         },
         "panic: direct st"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Outcome outcome = run(kDynamic, {"direct"}, row.err, row.in_child);
        EXPECT_EQ(endOf(outcome), "killed by signal " + std::to_string(SIGABRT));
        EXPECT_EQ(outcome.err, row.err_text);
        EXPECT_EQ(outcome.out, "");
    }
}

TEST(StopTest, DeepStackGivesABoundedTrace) {
    // 50000 frames of descend below main: 64 are shown, and one line counts the rest.
    constexpr std::size_t kDepth = 50000;
    const Outcome outcome = run(kDynamic, {"deep", std::to_string(kDepth)});
    ASSERT_PRED_FORMAT2(IsOneStop, outcome, "index out of bounds: index 7, len 3");
    const Stop stop = stopOf(outcome);
    EXPECT_EQ(stop.frames.size(), 64u);
    ASSERT_TRUE(stop.left_out.has_value()) << outcome.err;
    EXPECT_GE(*stop.left_out, kDepth - 63);
    EXPECT_LE(*stop.left_out, kDepth + 16);
    EXPECT_EQ(stop.countFunctions("descend(unsigned long)"), stop.frames.size() - 2);
}

TEST(StopTest, BoundFallsInsideAMachineFrame) {
    // One function, then machine frames of two functions each: the 64th line is the first of a
    // pair, and the second is left out with its frame.
    for (const char* probe : linkedBothWays()) {
        SCOPED_TRACE(probe);
        const Outcome outcome = run(probe, {"deep-inlined", "100"});
        ASSERT_PRED_FORMAT2(IsOneStop, outcome, "stop at depth 0");
        const Stop stop = stopOf(outcome);
        ASSERT_EQ(stop.frames.size(), 64u) << outcome.err;
        EXPECT_EQ(stop.frames.front().function, "stopsAtDepthZero(unsigned long)");
        EXPECT_EQ(stop.frames.back().function, "descendStep(unsigned long)");
        EXPECT_EQ(stop.frames[62].function, "descendInlined(unsigned long)");
        ASSERT_TRUE(stop.left_out.has_value()) << outcome.err;
    }
}

TEST(StopTest, FrameAddressIsInItsFunction) {
    // The message gives the address of the function that stops; the first frame's address is a
    // little past it.
    for (const char* probe : linkedBothWays()) {
        SCOPED_TRACE(probe);
        const Outcome outcome = run(probe, {"address"});
        const Stop stop = stopOf(outcome);
        const std::optional<std::string_view> start = between(stop.message, "stop at 0x", "");
        ASSERT_TRUE(start.has_value()) << outcome.err;
        ASSERT_PRED_FORMAT2(IsOneStop, outcome, stop.message);
        ASSERT_FALSE(stop.frames.empty());
        EXPECT_EQ(stop.frames[0].function, "stopsWithItsAddress()");
        const unsigned long function = std::stoul(std::string(*start), nullptr, 16);
        const unsigned long pc = std::stoul(stop.frames[0].pc, nullptr, 16);
        EXPECT_GT(pc, function);
        EXPECT_LT(pc - function, 4096u);
    }
}

TEST(StopTest, LowMemoryStillGivesTheMessageAndOneError) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer needs more address space than any limit here leaves";
#endif
    // The probe limits its address space to what it holds plus the headroom: from no trace at
    // all, through a trace without debug info, to a whole one.
    for (const char* probe : linkedBothWays()) {
        for (const char* headroom : {"0", "65536", "1048576", "4194304"}) {
            SCOPED_TRACE(std::string(probe) + ", headroom " + headroom);
            const Outcome outcome = run(probe, {"low-memory", headroom});
            EXPECT_PRED_FORMAT2(IsOneStop, outcome, "index out of bounds: index 6, len 3");
        }
    }
}

TEST(StopTest, AnotherThreadHoldingTheStderrLockDoesNotHangTheStop) {
    const Outcome outcome = run(kDynamic, {"stderr-locked"});
    ASSERT_PRED_FORMAT2(IsOneStop, outcome, "index out of bounds: index 4, len 3");
    EXPECT_EQ(stopOf(outcome).frames.at(1).function, "indexStop(unsigned long)");
}

}  // namespace
