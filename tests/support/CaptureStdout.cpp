#include "CaptureStdout.h"

#include <unistd.h>

#include <cstdio>
#include <stdexcept>

std::string captureStdout(const std::function<void()>& body) {
    fflush(stdout);
    FILE* sink = tmpfile();
    if (sink == nullptr) throw std::runtime_error("tmpfile");
    int saved = dup(STDOUT_FILENO);
    dup2(fileno(sink), STDOUT_FILENO);
    body();
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    ::close(saved);

    std::string text;
    rewind(sink);
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, sink)) > 0) text.append(chunk, n);
    fclose(sink);
    return text;
}
