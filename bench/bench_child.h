// A child program for whole-process benchmarks: its standard input and
// output are pipes held by the benchmark, and it is killed and reaped when
// the handle goes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

struct BenchChild {
    pid_t pid = -1;
    int in = -1;
    int out = -1;

    // `quiet`: standard error goes to the null device instead of the
    // benchmark's own. A child that cannot be started ends the benchmark.
    BenchChild(std::vector<std::string> words, std::vector<std::string> env, bool quiet)
    {
        int a[2], b[2];
        if (::pipe2(a, O_CLOEXEC) != 0 || ::pipe2(b, O_CLOEXEC) != 0)
            std::abort();
        std::vector<char*> argv, envp;
        for (auto& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, a[0], 0);
        posix_spawn_file_actions_adddup2(&actions, b[1], 1);
        if (quiet)
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            std::abort();
        posix_spawn_file_actions_destroy(&actions);
        ::close(a[0]);
        ::close(b[1]);
        in = a[1];
        out = b[0];
    }
    ~BenchChild()
    {
        if (in >= 0)
            ::close(in);
        ::close(out);
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    BenchChild(const BenchChild&) = delete;
    BenchChild& operator=(const BenchChild&) = delete;
};
