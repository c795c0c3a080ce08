// One application object for all window tests, with the capture library bound as the
// program binds it.
#include <cstdlib>

#include <gtest/gtest.h>
#include <QApplication>

#include "capture/PcapNet.h"

int main(int argc, char* argv[])
{
    // Test discovery runs without CTest's environment.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    BindPcap();
    int result = RUN_ALL_TESTS();
    ReleasePcap();
    return result;
}
