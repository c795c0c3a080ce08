#pragma once
// One kestrup-cli run: from the options to the exit status.
#include <iosfwd>

#include "cli/Options.h"

// Binds the capture library and carries out the mode of the options. Errors and the summary
// go to err, the device list to out. Returns the exit status.
int RunCli(const TCliOptions& options, std::ostream& out, std::ostream& err);
