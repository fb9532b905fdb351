/*
 * Forks a child whose standard output goes into a pipe, drains the pipe in the parent until end of
 * file or the deadline, then reaps the child and turns its wait status into a ChildResult. The
 * expectation helper builds on that and compares exit, status and text.
 */
#include "child_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

ChildResult runInChild(const std::function<void()> &body, int timeoutSecs) {
    // Text still buffered here would be copied by fork and come out a second time, in the child's
    // pipe.
    std::fflush(stdout);
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        close(fds[1]);
        body();
        std::fflush(stdout);
        // _exit skips the exit handlers and static destructors inherited from the test program,
        // and with them the flush of stdout, hence the flush before it.
        _exit(0);
    }
    // While the parent holds a write end itself, read never reports end of file.
    close(fds[1]);
    ChildResult result;
    const time_t deadline = time(nullptr) + timeoutSecs;
    char buf[4096];
    for (;;) {
        pollfd pfd{fds[0], POLLIN, 0};
        int remainingMs = static_cast<int>(deadline - time(nullptr)) * 1000;
        if (remainingMs <= 0 || poll(&pfd, 1, remainingMs) <= 0) {
            kill(pid, SIGKILL);
            result.timedOut = true;
            break;
        }
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        result.out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    result.exited = WIFEXITED(wstatus);
    if (result.exited) result.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
    return result;
}

void expect_exit_with_message(const std::function<void()> &body, const std::string &message) {
    ChildResult r = runInChild(body);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, message);
}
