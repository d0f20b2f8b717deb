// kovrin-ping: sends datagrams to a UDP echo server, prints each reply's round trip like
// ping does, and ends with a summary.
#include <cstdio>

#include "PingOptions.h"
#include "PingRun.h"

int main(int argc, char** argv) {
    // Line-buffered, so each reply line reaches a pipe or a log as it is printed.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    PingOptions options;
    int status = parsePingOptions(argc, argv, &options, stdout, stderr);
    if (status < 0) return runPing(options);
    // The help or the version that cannot be written is an error like any other output.
    if (status == PING_EXIT_REPLIED && (fflush(stdout) != 0 || ferror(stdout) != 0)) {
        fputs("kovrin-ping: cannot write to standard output\n", stderr);
        return PING_EXIT_ERROR;
    }
    return status;
}
