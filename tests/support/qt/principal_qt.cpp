// Test main of the launcher's interface tests: the QApplication exists before any test runs.
// Files marked for it, and every test without a display, run on the offscreen platform.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "tavix_core/paths.hpp"

int main(int argc, char** argv) {
#ifdef TAVIX_TESTE_OFFSCREEN
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
#endif
    if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Numbers and text as the suite expects, unless a test re-ran this binary under a locale.
    ::setenv("LC_ALL", "C.UTF-8", 0);
    // A room-service token of the user's would switch online play on in every launcher test,
    // towards the real service: tests set their own.
    ::unsetenv("TAVIX_ONLINE_TOKEN");
    ::testing::InitGoogleTest(&argc, argv);
    // The project's own assets (fonts, icons); a test may point elsewhere before using them.
    tavix::paths::ASSETS_DIR = std::filesystem::path(TAVIX_TESTS_DIR).parent_path() / "assets";
    QApplication app(argc, argv);
    const int r = RUN_ALL_TESTS();
#ifdef TAVIX_TESTE_SAIDA_RAPIDA
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(r);
#endif
    return r;
}
