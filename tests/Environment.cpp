// Every test process starts with the real capture library bound, as the program does.
#include <gtest/gtest.h>

#include "capture/PcapNet.h"

namespace {

class TPcapEnvironment : public testing::Environment {
public:
    void SetUp() override { BindPcap(); }
    void TearDown() override { ReleasePcap(); }
};

const testing::Environment* const Registered = testing::AddGlobalTestEnvironment(new TPcapEnvironment);

} // namespace
