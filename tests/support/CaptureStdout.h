// Captures what a piece of code writes to standard output or standard error (the file
// descriptor and the stdio stream alike).
#pragma once

#include <functional>
#include <string>

// Runs body with standard output redirected to a temporary file and returns what it wrote.
std::string captureStdout(const std::function<void()>& body);

// Runs body with standard error redirected to a temporary file and returns what it wrote.
std::string captureStderr(const std::function<void()>& body);
