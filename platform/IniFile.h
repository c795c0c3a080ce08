#pragma once
// A small reader and writer of INI profile files: "[Section]" lines and "Key=Value" lines,
// section and key names matched without regard to letter case, blank lines ignored.
// Values are byte strings, written unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

// The longest value a read returns; longer values are cut.
constexpr size_t ProfileValueMax = 2047;

// The value of key in section, or defaultValue when the file, the section or the key is
// missing or the file cannot be read. Never fails.
std::string GetProfileString(const std::string& fileName, const std::string& section, const std::string& key,
                             const std::string& defaultValue);

// Sets key in section to value, creating the file, the section and the key as needed and
// keeping every other line of the file. Raises EFileError naming the file when it cannot
// be read or written.
void WriteProfileString(const std::string& fileName, const std::string& section, const std::string& key,
                        const std::string& value);

// A whole number in profile text: decimal with an optional sign, hexadecimal after "$", or
// after "0x"/"0X" when the text is longer than two characters. False for empty, partly
// numeric or out-of-range text.
bool TryProfileTextToInt(const std::string& text, int32_t& value);

// A flag: any number but 0 is true, 0 is false; text that is no number gives defaultValue.
bool GetProfileFlag(const std::string& fileName, const std::string& section, const std::string& key,
                    bool defaultValue);
