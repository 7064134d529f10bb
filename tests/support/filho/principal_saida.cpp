// Main of the test programs whose code leaves daemon threads running: the programs end with
// std::_Exit once their work is done, so no static destructor runs beside such a thread, and
// these test programs end the same way.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int r = RUN_ALL_TESTS();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(r);
}
