// Main of every test program: runs with the development layout pointed at a scratch
// folder and the per-user secret key in a scratch config folder, so tests never
// write into the source tree or the developer's home.
#include "tests/support/temp_dir.h"
#include "utils/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    orvik::test::TempDir scratch;
    orvik::utils::set_default_project_dir(scratch.path() / "project");
    std::filesystem::create_directories(scratch.path() / "project");
    ::setenv("XDG_CONFIG_HOME", (scratch.path() / "xdg").c_str(), 1);
    return RUN_ALL_TESTS();
}
