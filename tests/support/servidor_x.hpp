#pragma once
// A private X server for one test process. Window tests that need the input focus (the
// launcher's controller navigation reads only while it is the active application) cannot
// share one server with other test processes that raise and focus windows of their own: the
// last one to ask wins the focus. Call it before the QApplication exists (from a static
// initializer of the test file); it sets DISPLAY for this process and its children. The
// server is started with -terminate, so it quits once its last client, this process, is gone.
#include <memory>
#include <string>

namespace tavix::plataforma::linux {
class Processo;
}

namespace tavix::teste {

// True when DISPLAY now names this process's own server; false, with DISPLAY untouched, when
// Xvfb could not be started or when the process only lists its tests.
bool servidor_x_proprio();

// A private X server that lives as long as this object, for tests whose only X clients are
// the programs they start (those windows would otherwise share the suite's screen with
// other tests' windows, centred at the same place). Throws std::runtime_error when Xvfb
// gives no display.
class TelaPropria {
public:
    explicit TelaPropria(const std::string& tela = "1280x800x24");
    ~TelaPropria();
    TelaPropria(const TelaPropria&) = delete;
    TelaPropria& operator=(const TelaPropria&) = delete;
    // ":<n>", for the DISPLAY of the started programs.
    const std::string& display() const { return display_; }

private:
    std::unique_ptr<plataforma::linux::Processo> servidor_;
    std::string display_;
};

}  // namespace tavix::teste
