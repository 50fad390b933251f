// Peak memory of a piece of work, measured in a child process so that nothing the test process holds or held
// counts.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

// The process's peak resident memory (VmHWM) in KiB, -1 when unknown.
inline long PeakKiBOfThisProcess() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Runs body in a forked child and returns what it returned (a trivially copyable value); nothing when there is no
// pipe or the child failed before it had sent it.
template <class Out, class Body>
std::optional<Out> RunInChild(Body body) {
    static_assert(std::is_trivially_copyable_v<Out>);
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const Out out = body();
        const bool sent = ::write(fds[1], &out, sizeof out) == ssize_t(sizeof out);
        ::_exit(sent ? 0 : 1);
    }
    ::close(fds[1]);
    Out in{};
    const bool got = ::read(fds[0], &in, sizeof in) == ssize_t(sizeof in);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return in;
}

// Runs body in a forked child whose high-water mark is first reset to its resident size, and returns by how many
// KiB the peak grew while body ran, with what body returned (a trivially copyable value). The growth is -1 when it
// could not be measured: no pipe, a child that failed, or a kernel that cannot reset the mark.
template <class Out, class Body>
std::pair<long, Out> PeakGrowthInChild(Body body) {
    static_assert(std::is_trivially_copyable_v<Out>);
    struct Message {
        long growthKiB = -1;
        Out out{};
    };
    const std::optional<Message> sent = RunInChild<Message>([&body] {
        Message m;
        bool reset = false;
        {
            std::ofstream clear("/proc/self/clear_refs");
            clear << "5";
            clear.flush();
            reset = bool(clear);
        }
        const long before = PeakKiBOfThisProcess();
        m.out = body();
        const long after = PeakKiBOfThisProcess();
        if (reset && before > 0 && after > 0) m.growthKiB = after - before;
        return m;
    });
    if (!sent) return {-1, Out{}};
    return {sent->growthKiB, sent->out};
}
