#pragma once
#include "app/cli.h"

namespace orvik::app {

// Hands over to the hosting mode chosen on the command line; returns the exit status.
int run(const CommandLine& cl);

}  // namespace orvik::app
