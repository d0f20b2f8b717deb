// kovrin-udpserver: runs one CUDPServer, the toolkit's multi-client UDP server, so that it can
// be tried without writing code. Port and capacity come from the command line; once the
// socket is bound it prints one ready line with the bound port (port 0 lets the system
// choose), then serves until it is stopped by a signal. Its console never stops it from
// serving: standard output goes through a relay that loses lines when the output takes nothing,
// and SIGTERM or SIGINT ends it within a second (ServerConsole.h).
#include <getopt.h>
#include <signal.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "ProgramCommon.h"
#include "ServerConsole.h"
#include "UDPServer.h"

namespace {

const char* const programName = "kovrin-udpserver";
const long defaultPort = 8001;
const long defaultCapacity = 8;
const long maxCapacity = 65536;

void usage(FILE* out) {
    fprintf(out,
            "Usage: %s [options]\n"
            "Runs a multi-client UDP server (CUDPServer): it remembers each distinct sender,\n"
            "up to the capacity, and for every datagram it receives sends a numbered greeting\n"
            "to every client it knows. It prints the toolkit's banner, then the ready line\n"
            "\"listening on UDP port P, room for N clients\" with the port it bound, and then\n"
            "\"RECEIVED: <text>\" for each datagram and \"NEW CLIENT\" for each new client.\n"
            "\n"
            "Options:\n"
            "  -p, --port P       UDP port to bind on every local address, 0 to 65535\n"
            "                     (default %ld; 0: the system chooses, the ready line tells)\n"
            "  -c, --capacity N   clients to remember, 1 to %ld (default %ld)\n"
            "  -h, --help         print this help and exit\n"
            "  -V, --version      print the version and exit\n"
            "\n"
            "Exit status: 0 for --help and --version, 1 when the socket cannot be opened or\n"
            "bound (the port is taken, or below 1024 without the privilege), 2 for bad\n"
            "arguments. Otherwise it runs until it is stopped by a signal: SIGTERM or SIGINT\n"
            "ends it within a second, whatever its output is doing.\n",
            programName, defaultPort, maxCapacity, defaultCapacity);
}

int badArguments(const char* what, const char* text) {
    return kovrin_programs::usageError(stderr, programName, what, text);
}

}  // namespace

int main(int argc, char** argv) {
    const option options[] = {{"port", required_argument, nullptr, 'p'},
                              {"capacity", required_argument, nullptr, 'c'},
                              {"help", no_argument, nullptr, 'h'},
                              {"version", no_argument, nullptr, 'V'},
                              {nullptr, 0, nullptr, 0}};
    const char shortOptions[] = ":p:c:hV";
    if (kovrin_programs::printCompletionWords(argc, argv, {{options, shortOptions}}, stdout))
        return 0;
    long port = defaultPort;
    long capacity = defaultCapacity;
    opterr = 0;  // the messages below instead of getopt's
    for (;;) {
        const int previous = optind;
        const int c = getopt_long(argc, argv, shortOptions, options, nullptr);
        if (c == -1) break;
        switch (c) {
        case 'p':
            if (!kovrin_programs::parseWhole(optarg, 0, 65535, &port))
                return badArguments("the port must be a number from 0 to 65535", optarg);
            break;
        case 'c':
            if (!kovrin_programs::parseWhole(optarg, 1, maxCapacity, &capacity))
                return badArguments("the capacity must be a number from 1 to 65536", optarg);
            break;
        case 'h':
            usage(stdout);
            return 0;
        case 'V':
            printf("%s %s\n", programName, PROGRAM_VERSION);
            return 0;
        case ':':
            return badArguments("option needs a value", argv[previous]);
        default:
            return badArguments("unknown option", argv[previous]);
        }
    }
    if (optind < argc) return badArguments("unexpected argument", argv[optind]);

    // Unbuffered, so that everything reaches a pipe or a log as it is printed: the server's
    // "RECEIVED: " messages end without a line feed of their own.
    setvbuf(stdout, nullptr, _IONBF, 0);
    // The server's work is greeting its clients: a reader of standard output that goes away
    // costs the lines written after it, not the server.
    signal(SIGPIPE, SIG_IGN);
    // Nor does an output that takes nothing stop it: its lines pass through a relay and are
    // lost when the relay is full (ServerConsole.h). SIGTERM and SIGINT end it within
    // stopDrainMs, by that signal, having passed on what the relay held where the output took it.
    kovrin_programs::endOnStopSignals();
    kovrin_programs::relayStandardOutput();
    CUDPServer server(static_cast<int>(port), static_cast<int>(capacity));
    const unsigned short bound = server.getBoundPort();
    if (bound == 0) {
        fprintf(stderr, "%s: cannot bind UDP port %ld\n", programName, port);
        return 1;
    }
    printf("listening on UDP port %u, room for %ld clients\n", static_cast<unsigned>(bound),
           capacity);
    server.Receive();
    return 1;  // Receive returns only when its socket could not be opened
}
