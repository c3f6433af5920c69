// GoogleTest main for tests that run coroutines on a Qt event loop.
#include <gtest/gtest.h>

#include <QCoreApplication>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName("sshclock-tests");
    QCoreApplication::setApplicationName("sshclock-tests");
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
