// A server process for a benchmark: forked before the benchmark starts its
// own runtime layers, it sets itself up, says it is ready, and runs until
// its standard input (a pipe held by the benchmark) closes.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

// Forks; the child closes every descriptor but its own pipe ends (a write
// end of another server's standard input held there would keep that server
// from ever seeing its end), runs start() and serves until its standard
// input closes. The parent waits for the child's start and gets the write
// end of its standard input.
template <typename Start>
pid_t benchFork_Server(Start start, int *pStdinFd)
{
    int inPipe[2];
    int outPipe[2];
    if (pipe(inPipe) != 0 || pipe(outPipe) != 0) {
        exit(1);
    }
    pid_t pid = fork();
    if (pid == 0) {
        for (int fd = 3; fd < 1024; fd++) {
            if (fd != inPipe[0] && fd != outPipe[1]) {
                close(fd);
            }
        }
        start();
        char c = 'r';
        if (write(outPipe[1], &c, 1) != 1) {
            _exit(1);
        }
        while (read(inPipe[0], &c, 1) > 0) {
        }
        _exit(0);
    }
    close(inPipe[0]);
    close(outPipe[1]);
    char c;
    if (read(outPipe[0], &c, 1) != 1) {
        fprintf(stderr, "server process did not start\n");
        exit(1);
    }
    close(outPipe[0]);
    *pStdinFd = inPipe[1];
    return pid;
}
