#pragma once
// Diagnostic texts of the engine, from every layer into one stream, and their levels.
#include <cstdint>
#include <functional>
#include <string>

constexpr int32_t LogLevelLostBody = 1; // body bytes thrown away with their connection
constexpr int32_t LogLevelAnomaly = 2;  // something unusual in a stream or a refused segment

using TLogEvent = std::function<void(const std::string& text, int32_t level)>;
