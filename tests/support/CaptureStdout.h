// Captures what a piece of code writes to standard output (the file descriptor and stdio).
#pragma once

#include <functional>
#include <string>

// Runs body with standard output redirected to a temporary file and returns what it wrote.
std::string captureStdout(const std::function<void()>& body);
