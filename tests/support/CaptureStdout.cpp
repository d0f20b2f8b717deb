#include "CaptureStdout.h"

#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace {

// Points descriptor fd (the one under stream) at a temporary file while body runs, then puts
// it back and returns the file's contents.
std::string captureDescriptor(int fd, FILE* stream, const std::function<void()>& body) {
    fflush(stream);
    FILE* sink = tmpfile();
    if (sink == nullptr) throw std::runtime_error("tmpfile");
    int saved = dup(fd);
    dup2(fileno(sink), fd);
    body();
    fflush(stream);
    dup2(saved, fd);
    ::close(saved);

    std::string text;
    rewind(sink);
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, sink)) > 0) text.append(chunk, n);
    fclose(sink);
    return text;
}

}  // namespace

std::string captureStdout(const std::function<void()>& body) {
    return captureDescriptor(STDOUT_FILENO, stdout, body);
}

std::string captureStderr(const std::function<void()>& body) {
    return captureDescriptor(STDERR_FILENO, stderr, body);
}
