/*
 * Gives a test its own folder, temporary environment changes and whole-file helpers. The
 * environment is shared by the process, so overlapping ScopedEnv objects for one name must end in
 * reverse order.
 */
#include "tests/support/temp_dir.h"

#include "utils/whole_file.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace orvik::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
    const char* base = std::getenv("ORVIK_TEST_TMP");
    fs::path root = base && *base ? fs::path(base) : fs::temp_directory_path() / "orvik-tests";
    fs::create_directories(root);
    std::random_device rd;
    for (int i = 0; i < 100; ++i) {
        fs::path p = root / ("t" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        // False means the name already exists, so another random one is tried; other failures
        // throw.
        if (fs::create_directory(p)) {
            path_ = p;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form reports failure without throwing from the destructor.
    fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) {
        had_ = true;
        // Copied before setenv, which may invalidate the pointer from getenv.
        old_ = old;
    }
    if (value) ::setenv(name_.c_str(), value, 1);
    else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (had_) ::setenv(name_.c_str(), old_.c_str(), 1);
    else ::unsetenv(name_.c_str());
}

std::string read_file(const fs::path& p) {
    return utils::read_whole_file(p).value_or("");
}

void write_file(const fs::path& p, const std::string& text) {
    // A bare file name has no parent to create.
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace orvik::test
