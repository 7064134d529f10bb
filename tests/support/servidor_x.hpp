#pragma once
// A private X server for one test process. Window tests that need the input focus (the
// launcher's controller navigation reads only while it is the active application) cannot
// share one server with other test processes that raise and focus windows of their own: the
// last one to ask wins the focus. Call it before the QApplication exists (from a static
// initializer of the test file); it sets DISPLAY for this process and its children. The
// server is started with -terminate, so it quits once its last client, this process, is gone.
namespace tavix::teste {

// True when DISPLAY now names this process's own server; false, with DISPLAY untouched, when
// Xvfb could not be started or when the process only lists its tests.
bool servidor_x_proprio();

}  // namespace tavix::teste
