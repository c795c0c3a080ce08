// kestrup-cli: the headless front end of the capture engine.
#include <iostream>

#include "cli/Options.h"
#include "cli/Run.h"

int main(int argc, char** argv)
{
    TCliOptions options;
    int status = ParseCliOptions(argc, argv, options, std::cout, std::cerr);
    if (status >= 0)
        return status;
    return RunCli(options, std::cout, std::cerr);
}
