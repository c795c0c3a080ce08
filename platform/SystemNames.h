#pragma once
// Names that the file system stores as they are. Linux takes any bytes but "/" and NUL in a
// name; Windows reads some names as devices (CON, NUL, COM1, ...), drops trailing dots and
// blanks, takes ":" for a stream and refuses a few more characters. A name from the network
// that Windows would read that way could write another file than the one named, or a device.
#include <string>

// The Windows rules applied to one name, on every system: ":" and < > " | ? * become "_";
// a reserved device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with or without an extension,
// in any letter case) gets "_" after its stem; trailing dots and blanks become "_". Any
// other name comes back unchanged.
std::string WindowsSafeName(const std::string& name);

// relativePath with each component (between PathDelim) made safe for this system: on
// Windows by WindowsSafeName; unchanged on other systems.
std::string SystemSafeRelativePath(const std::string& relativePath);
