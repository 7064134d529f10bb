#pragma once
// The theme package's two operations: installing the look on the application, and the pass
// that keeps mouse clicks from giving buttons the focus. GUI thread only; nothing raises.
class QApplication;
class QWidget;

namespace tavix::ui::theme {

// Wraps the application's style (once: it remembers the line edits' clear-button icon),
// registers the fonts, sets the application font to the body role, then installs the generated
// stylesheet, in that order. Called once, before the first window is built.
void aplicar(QApplication& app);

// Every button under `raiz` (any depth) whose focus policy is strong focus gets Tab focus;
// other policies stay. One pass: buttons built later keep their policy until the next pass.
void foco_so_por_teclado(QWidget* raiz);

}  // namespace tavix::ui::theme
