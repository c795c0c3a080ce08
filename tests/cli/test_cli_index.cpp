// The index line of one saved file.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <nlohmann/json.hpp>

#include "cli/Index.h"

TEST(CliIndex, Sha256OfKnownTexts)
{
    auto sha = [](const std::string& s) { return Sha256Hex(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
    EXPECT_EQ(sha("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha(std::string(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(CliIndex, LineCarriesEveryFieldAndStaysJsonForAnyBytes)
{
    const std::string body = "abc";
    TSavedFile f;
    const uint8_t client[] = {192, 168, 1, 20}, server[] = {10, 1, 2, 3};
    f.Endpoints.ClientIP = TIPAddress::FromIPv4(client);
    f.Endpoints.ServerIP = TIPAddress::FromIPv4(server);
    f.Endpoints.ClientPort = htons(51234);
    f.Endpoints.ServerPort = htons(8080);
    f.Host = std::string("h\xff\xfe.example");      // not UTF-8: network bytes
    f.Path = std::string("/a\"b\\c\x01.bin");
    f.Status = 206;
    // The digest was taken as the body went to disk.
    f.Digest = Sha256Hex(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    f.Len = body.size();
    f.Offset = 1000;
    f.FinalPath = "out/h.example/a.bin";
    f.Error = "\"out/h.example/a.bin\": cannot create: No space left on device";
    timeval stamp {1700000000, 250999};

    std::string line = IndexLine(f, stamp);
    EXPECT_EQ(line.find('\n'), std::string::npos) << "one line";
    nlohmann::json j = nlohmann::json::parse(line);
    EXPECT_EQ(j.at("time"), "2023-11-14T22:13:20.250Z");
    EXPECT_EQ(j.at("client"), "192.168.1.20");
    EXPECT_EQ(j.at("client_port"), 51234);
    EXPECT_EQ(j.at("server"), "10.1.2.3");
    EXPECT_EQ(j.at("server_port"), 8080);
    EXPECT_EQ(j.at("host"), "h\xef\xbf\xbd\xef\xbf\xbd.example") << "invalid bytes become U+FFFD";
    EXPECT_EQ(j.at("path"), "/a\"b\\c\x01.bin");
    EXPECT_EQ(j.at("status"), 206);
    EXPECT_EQ(j.at("bytes"), 3);
    EXPECT_EQ(j.at("offset"), 1000);
    EXPECT_EQ(j.at("sha256"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(j.at("file"), "out/h.example/a.bin");
    EXPECT_EQ(j.at("error"), f.Error);

    f.Error.clear();
    f.Offset = 0;
    nlohmann::json plain = nlohmann::json::parse(IndexLine(f, stamp));
    EXPECT_FALSE(plain.contains("error"));
    EXPECT_FALSE(plain.contains("offset"));

    // IPv6 ends in their text form; the ports stay separate numbers.
    in6_addr a6 {};
    ASSERT_EQ(inet_pton(AF_INET6, "2001:db8:0:0:0:0:0:20", &a6), 1);
    f.Endpoints.ClientIP = TIPAddress::FromIPv6(a6.s6_addr);
    ASSERT_EQ(inet_pton(AF_INET6, "::1", &a6), 1);
    f.Endpoints.ServerIP = TIPAddress::FromIPv6(a6.s6_addr);
    nlohmann::json six = nlohmann::json::parse(IndexLine(f, stamp));
    EXPECT_EQ(six.at("client"), "2001:db8::20");
    EXPECT_EQ(six.at("client_port"), 51234);
    EXPECT_EQ(six.at("server"), "::1");
    EXPECT_EQ(six.at("server_port"), 8080);
}
