#pragma once
// The program's own fonts and the pixel-sized fonts of the type roles. The font files come
// from the assets folder (fonts/*.ttf, *.otf), so nothing has to be installed on the machine.
// GUI thread only, after the QApplication exists (except `preparar_configuracao`). Raises
// nothing except std::out_of_range for a role that is not in tokens::TIPO (a programming error).
#include <QFont>
#include <QString>

#include <optional>
#include <string_view>

namespace tavix::ui::fontes {

// Registers the font files once per process and picks the display family among them and the
// system's; a missing folder or a refused file is silent.
void registrar();
// The first half of `registrar`, for a caller that spreads it over two turns of the event loop:
// adds the font files once per process, and nothing else.
void registrar_arquivos();

// Loads the system's font configuration (fontconfig's settings and caches), which the font
// database needs before its first font: on any thread, also before the QApplication exists, so
// that the start-up can do it while Qt starts. Harmless to repeat; never raises.
void preparar_configuracao();

// The chosen display family ("Tomato Grotesk", else "Schibsted Grotesk"), else tokens::FONTE.
QString familia_display();

struct OpcoesFonte {
    std::optional<QString> familia;
    int peso = 0;     // 100-900; 0 keeps the role's weight
    int tamanho = 0;  // px; 0 keeps the role's size
};

// The font of a type role; the options override the role's values when given and not zero.
QFont fonte(std::string_view papel = "corpo", const OpcoesFonte& opcoes = {});

// Qt's weight for a 100-900 value; anything not in the table gives Normal.
QFont::Weight peso_qt(int peso);

namespace detail {
// How many times registration actually ran (for tests).
int registros();
}  // namespace detail

}  // namespace tavix::ui::fontes
