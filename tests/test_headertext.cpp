#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "http/HeaderText.h"

using namespace std::string_literals;

namespace {

std::string Decode(const std::string& s)
{
    return DecodeUrlPath(s);
}

} // namespace

TEST(DecodeUrlPath, Table)
{
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"a+b", "a+b"},                  // a plus is a plus outside form data
        {"%41%62", "Ab"},
        {"%4a", "J"},
        {"%4A", "J"},
        {"%%41", "%41"},                 // "%%" is one '%', and the escape after it is not one
        {"%G1", "1"},                    // not hex: Y alone
        {"%4G", "G"},
        {"%4%41", "%41"},                // the second '%' is the Y of the first escape
        {"x%\r\n", "x\n"},               // the escape swallows the CR
        {"%00", "\0"s},                  // a valid escape to NUL
        {"%0D%0AHost: h", "\r\nHost: h"},
        {"/a%20b+c", "/a b+c"},
        {"\xff\x80%ff", "\xff\x80\xff"}, // bytes, not characters
        // A NUL after '%' is data: the '%' stays and decoding goes on with the next byte.
        {"a%\0Bc"s, "a%\0Bc"s},
        {"a%B\0c"s, "a%B\0c"s},
        {"%\0%41"s, "%\0A"s},
        {"%%\0"s, "%\0"s},
        // Fewer than two bytes after a '%': the rest is copied as it is.
        {"ab%", "ab%"},
        {"ab%4", "ab%4"},
        {"ab%%", "ab%%"},
        {"%", "%"},
        {"+%41%", "+A%"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Decode(c.in), c.out) << "input '" << c.in << "'";
}

TEST(DecodeUrlPath, NeverReadsPastThePath)
{
    // The path is the front of a longer buffer; bytes after it must not take part.
    std::string buffer = "ab%4" "1zz";
    EXPECT_EQ(DecodeUrlPath(std::string_view(buffer).substr(0, 4)), "ab%4");
    buffer = "ab%" "41";
    EXPECT_EQ(DecodeUrlPath(std::string_view(buffer).substr(0, 3)), "ab%");
}

TEST(TryTextToInt, Table32)
{
    struct Case {
        std::string text;
        bool ok;
        int32_t value;
    } cases[] = {
        {"", false, 0},
        {" 42", true, 42},
        {"42 ", false, 42},      // a trailing blank fails but keeps the digits
        {"\t5", false, 0},       // only blanks are skipped
        {"1A", false, 1},
        {"$1A", true, 26},
        {"x1A", true, 26},
        {"X1a", true, 26},
        {"0x1A", true, 26},
        {"0X1a", true, 26},
        {"-$10", true, -16},
        {"+$10", true, 16},
        {"$FFFFFFFF", true, -1}, // the 32-bit pattern read as signed
        {"$80000000", true, std::numeric_limits<int32_t>::min()},
        {"$000000001", true, 1}, // leading zeros are not significant
        {"$100000000", false, 0x10000000}, // a ninth significant digit
        {"$", false, 0},
        {"0x", false, 0},
        {"$G", false, 0},
        {"$1G", false, 1},
        {"2147483647", true, 2147483647},
        {"2147483648", false, 214748364},
        {"-2147483648", true, std::numeric_limits<int32_t>::min()},
        {"-2147483649", false, 214748364},
        {"3000000000", false, 300000000},
        {"-12", true, -12},
        {"-12a", false, 12},     // the failure value has no sign
        {"+7", true, 7},
        {"-", false, 0},
        {" ", false, 0},
        {"abc", false, 0},
        {"0", true, 0},
        {"007", true, 7},
        {"12\0xyz"s, true, 12},  // a NUL ends the text
        {"\0"s, false, 0},
        {"200", true, 200},
        {"20", true, 20},
    };
    for (const auto& c : cases) {
        int32_t value = 12345;
        EXPECT_EQ(TryTextToInt(c.text, value), c.ok) << "text '" << c.text << "'";
        EXPECT_EQ(value, c.value) << "text '" << c.text << "'";
    }
}

TEST(TryTextToInt, Table64)
{
    struct Case {
        std::string text;
        bool ok;
        int64_t value;
    } cases[] = {
        {"", false, 0},
        {" 42", true, 42},
        {"1234 ", false, 1234},
        {"3000000000", true, 3000000000LL},
        {"-3000000000", true, -3000000000LL},
        {"9223372036854775807", true, std::numeric_limits<int64_t>::max()},
        {"9223372036854775808", false, 922337203685477580LL},
        {"-9223372036854775808", true, std::numeric_limits<int64_t>::min()},
        {"$1A", true, 26},
        {"0x1A", true, 26},
        {"-$10", true, -16},
        {"$FFFFFFFF", true, 0xFFFFFFFFLL}, // no longer -1 in 64 bits
        {"$FFFFFFFFFFFFFFFF", true, -1},
        {"$7FFFFFFFFFFFFFFF", true, std::numeric_limits<int64_t>::max()},
        {"$0000000000000000001", true, 1},
        {"$10000000000000000", false, 0x1000000000000000LL},
        {"1A", false, 1},
        {"abc", false, 0},
        {"5000000000\0junk"s, true, 5000000000LL},
    };
    for (const auto& c : cases) {
        int64_t value = 12345;
        EXPECT_EQ(TryTextToInt64(c.text, value), c.ok) << "text '" << c.text << "'";
        EXPECT_EQ(value, c.value) << "text '" << c.text << "'";
    }
}

// A field sent on several lines is one list, in order; a name matches only a whole field
// name at a line's start.
TEST(HeaderFieldList, JoinsEveryLineOfTheField)
{
    const std::string block = "POST / HTTP/1.1\r\nContent-Length: 5\r\nX-Content-Length: 9\r\n"
                              "content-length:6, 7\r\nContent-Lengths: 8\r\n\r\n";
    std::string values = "stale";
    ASSERT_TRUE(HeaderFieldList(block, "Content-Length", values));
    EXPECT_EQ(values, "5, 6, 7");
    EXPECT_FALSE(HeaderFieldList(block, "Transfer-Encoding", values));
    EXPECT_EQ(values, "");
}

// One length beyond doubt, or none: what a server may read otherwise fails.
TEST(TryExactContentLength, Table)
{
    struct Case {
        std::string values;
        bool ok;
        int64_t length;
    } cases[] = {
        {"5", true, 5},
        {"0", true, 0},
        {"005", true, 5},
        {" 5\t", true, 5},
        {"5, 5", true, 5},
        {"5,5 , 5", true, 5},
        {"9223372036854775807", true, std::numeric_limits<int64_t>::max()},
        {"9223372036854775808", false, 0},
        {"99999999999999999999", false, 0},
        {"5, 6", false, 0},
        {"5,", false, 0},
        {",5", false, 0},
        {"", false, 0},
        {"-5", false, 0},
        {"+5", false, 0},
        {"0x5", false, 0},
        {"$5", false, 0},
        {"5 6", false, 0},
        {"five", false, 0},
        {"5\0"s, false, 0}, // a NUL is no end of the text here
    };
    for (const auto& c : cases) {
        int64_t length = 0;
        EXPECT_EQ(TryExactContentLength(c.values, length), c.ok) << "'" << c.values << "'";
        if (c.ok)
            EXPECT_EQ(length, c.length) << "'" << c.values << "'";
    }
}
