#pragma once
// The --sandbox-selftest mode: runs the embedded selftest.py in Blender inside
// the sandbox and prints what it could reach.
#include <string>
#include <vector>

namespace corvane {

// The lines that start with "SELFTEST" or contain "WARNING", in order.
std::vector<std::string> filter_selftest_lines(const std::vector<std::string>& lines);

// Runs the self-test and returns what the mode prints (ends with one LF).
std::string sandbox_selftest_output();

// Prints sandbox_selftest_output() on standard output; returns the exit code 0.
int run_sandbox_selftest();

}  // namespace corvane
