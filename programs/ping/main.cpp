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
    if (status >= 0) return status;
    return runPing(options);
}
