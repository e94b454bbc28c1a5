#pragma once
// Runs a program directly (no shell between us and it), feeds it its input and collects
// what it prints, within a time limit.
#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::mailadmin {

struct ProgramResult {
    bool finished = false;  // started and ended on its own within the time limit
    int status = -1;        // exit status; minus the signal number when a signal ended it
    std::string out;
    std::string err;
    std::string error;      // why it did not finish: could not start, timed out, stopped
};

// Runs argv[0] (a path, or a name looked up on PATH) with the other words as arguments,
// writes `input` to its standard input and closes it. A program still running after
// `timeout`, or when `stop` is requested, is killed.
ProgramResult run_program(const std::vector<std::string>& argv, std::string_view input,
                          std::chrono::milliseconds timeout, std::stop_token stop = {});

}  // namespace orvik::mailadmin
