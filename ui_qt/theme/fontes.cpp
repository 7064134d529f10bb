/*
 * Adds the bundled font files to Qt, chooses one display family and builds a pixel-sized font for
 * a type role. `fonte` looks the role up in tokens::TIPO and, unless a family is given, asks
 * `familia_display` for the role "pagina", which runs the registration on first use; the other
 * roles do not start it. The flags, ids and chosen family are shared by the whole process and have
 * no lock.
 */
#include "ui_qt/theme/fontes.hpp"

#include <fontconfig/fontconfig.h>

#include <QDir>
#include <QFontDatabase>
#include <QSet>
#include <QStringList>

#include <stdexcept>
#include <string>

#include "tavix_core/paths.hpp"
#include "ui_qt/theme/tokens.hpp"

namespace tavix::ui::fontes {

namespace {

bool registrado = false;
bool arquivos_lidos = false;
QList<int> ids_dos_arquivos;
int vezes = 0;
std::optional<QString> display;

}  // namespace

void registrar_arquivos() {
    if (arquivos_lidos) return;
    // Set before the folder is looked for, so a missing folder is not tried again in this process.
    arquivos_lidos = true;
    const QDir pasta(QString::fromStdString((paths::ASSETS_DIR / "fonts").string()));
    if (!pasta.exists()) return;
    const QStringList arquivos =
        pasta.entryList({QStringLiteral("*.ttf"), QStringLiteral("*.otf")}, QDir::Files, QDir::Name);
    // Every file first, then the families: asking for them between two additions has the font
    // database rebuilt from the system's fonts after each one.
    for (const QString& nome : arquivos) {
        const int id = QFontDatabase::addApplicationFont(pasta.filePath(nome));
        // A refused file gives a negative id; it is left out and the remaining files are still
        // added.
        if (id >= 0) ids_dos_arquivos.append(id);
    }
}

void registrar() {
    if (registrado) return;
    registrar_arquivos();
    registrado = true;
    ++vezes;
    QSet<QString> familias;
    for (const int id : ids_dos_arquivos)
        for (const QString& f : QFontDatabase::applicationFontFamilies(id)) familias.insert(f);
    // The system's families join the same set, so a candidate counts whether it came from a file
    // or is installed.
    for (const QString& f : QFontDatabase::families()) familias.insert(f);
    // List order is preference order: the first match ends the search. With no match `display`
    // stays empty and `familia_display` gives tokens::FONTE.
    for (const char* candidata : tokens::FONTES_DISPLAY) {
        if (familias.contains(QString::fromUtf8(candidata))) {
            display = QString::fromUtf8(candidata);
            break;
        }
    }
}

void preparar_configuracao() {
    // Thread-safe: a later call, also Qt's own, finds the configuration already current.
    FcInit();
}

QString familia_display() {
    registrar();
    return display.value_or(QString::fromUtf8(tokens::FONTE));
}

QFont::Weight peso_qt(int peso) {
    switch (peso) {
        case 500: return QFont::Medium;
        case 600: return QFont::DemiBold;
        case 700: return QFont::Bold;
        case 800: return QFont::ExtraBold;
        case 900: return QFont::Black;
        default: return QFont::Normal;
    }
}

QFont fonte(std::string_view papel, const OpcoesFonte& opcoes) {
    const auto it = tokens::TIPO.find(papel);
    if (it == tokens::TIPO.end())
        throw std::out_of_range("papel de fonte desconhecido: " + std::string(papel));
    const tokens::Tipo& tipo = it->second;
    QString familia;
    if (opcoes.familia)
        familia = *opcoes.familia;
    else if (papel == "jogo")
        familia = QString::fromUtf8(tokens::FONTE_TITULO_JOGO);
    else if (papel == "pagina")
        familia = familia_display();
    else
        familia = QString::fromUtf8(tokens::FONTE);
    QFont f(familia);
    f.setPixelSize(opcoes.tamanho ? opcoes.tamanho : tipo.tamanho);
    f.setWeight(peso_qt(opcoes.peso ? opcoes.peso : tipo.peso));
    if (tipo.espacamento != 0) f.setLetterSpacing(QFont::AbsoluteSpacing, tipo.espacamento);
    f.setHintingPreference(QFont::PreferNoHinting);
    return f;
}

namespace detail {
int registros() { return vezes; }
}  // namespace detail

}  // namespace tavix::ui::fontes
