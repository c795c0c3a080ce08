#include "h2/UpgradeSettings.h"

namespace {

// The 6 bits a base64url letter stands for; -1 for a byte that is none.
int Sextet(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '-')
        return 62;
    if (c == '_')
        return 63;
    return -1;
}

bool Base64UrlDecode(std::string_view text, std::string& bytes, std::string& why)
{
    while (!text.empty() && text.back() == '=')
        text.remove_suffix(1);
    if (text.size() % 4 == 1) {
        why = "is not base64url: " + std::to_string(text.size()) + " letters";
        return false;
    }
    uint32_t bits = 0;
    int held = 0;
    for (const char c : text) {
        const int v = Sextet(c);
        if (v < 0) {
            why = "is not base64url: a byte outside its alphabet";
            return false;
        }
        bits = (bits << 6) | static_cast<uint32_t>(v);
        held += 6;
        if (held >= 8) {
            held -= 8;
            bytes += static_cast<char>((bits >> held) & 0xff);
        }
    }
    return true;
}

} // namespace

bool ReadUpgradeSettings(std::string_view Value, std::vector<TH2Setting>& Settings, std::string& Why)
{
    std::string payload;
    if (!Base64UrlDecode(Value, payload, Why))
        return false;
    if (payload.size() % 6 != 0) {
        Why = "holds " + std::to_string(payload.size()) + " bytes, not whole settings of 6";
        return false;
    }
    Settings.clear();
    for (size_t at = 0; at < payload.size(); at += 6) {
        const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(payload[at + i])); };
        TH2Setting s;
        s.Id = static_cast<uint16_t>(byte(0) << 8 | byte(1));
        s.Value = byte(2) << 24 | byte(3) << 16 | byte(4) << 8 | byte(5);
        Settings.push_back(s);
    }
    return true;
}
