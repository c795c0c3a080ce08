#pragma once
// The capture interfaces as kestrup-cli shows them (-D) and takes them (-i), as tcpdump does.
#include <string>
#include <vector>

#include "capture/PcapNet.h"

// One line of -D, without its line end: "3.eth0 (description) [Up, Running]", the number
// counted from 1; the description and the flags appear only when the library has them.
std::string InterfaceListLine(size_t number, const std::string& name, const TPcapDeviceDetails& details);

// The device that -i names. A name of the list is itself; a number that is no name counts
// the list from 1, as -D numbers it (so "-i 2" works where tcpdump's does). Anything else
// is left to the capture to refuse. Error is set for a number the list does not reach.
struct TInterfaceChoice {
    std::string Device;
    std::string Error;
};
TInterfaceChoice ChooseInterface(const std::string& given, const std::vector<std::string>& names);
