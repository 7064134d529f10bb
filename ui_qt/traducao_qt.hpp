#pragma once
// Qt's own texts (the file dialogs, the standard buttons "Cancel", "Open", "Look in:" of the
// message boxes and button boxes) in the program's language, from the translation Qt ships
// ("qtbase_<locale>.qm" in Qt's translations folder; Debian's qt6-translations-l10n).
//
// One translator per process, installed on the running application; a later call replaces
// it. A missing or unreadable file leaves Qt's own English: nothing here raises.
//
// Threads: GUI thread only, with the application made.
#include <QString>

#include <string>

namespace tavix::ui::traducao_qt {

// The locale of Qt's translation for a program language ("pt", "en", "es"): "pt_BR", "en",
// "es"; Brazilian Portuguese for any other code.
QString locale_do_qt(const std::string& idioma);

// Installs Qt's translation of `idioma` on the application, in place of the one installed
// before. True when the file was loaded.
bool instalar(const std::string& idioma);

}  // namespace tavix::ui::traducao_qt
