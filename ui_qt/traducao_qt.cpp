/*
 * Loads the wanted language into a fresh translator, takes the previous one off the application,
 * then installs the new one. A function-local static owns the installed translator between calls.
 */
#include "ui_qt/traducao_qt.hpp"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

#include <memory>

#include "tavix_core/paths.hpp"

namespace tavix::ui::traducao_qt {

namespace {
// Lives until the process ends (the programs end with _Exit): the application holds a pointer
// to it while it is installed.
std::unique_ptr<QTranslator>& atual() {
    static std::unique_ptr<QTranslator> t;
    return t;
}
}  // namespace

QString locale_do_qt(const std::string& idioma) {
    if (idioma == "en") return QStringLiteral("en");
    if (idioma == "es") return QStringLiteral("es");
    return QStringLiteral("pt_BR");
}

bool instalar(const std::string& idioma) {
    try {
        if (!QCoreApplication::instance()) return false;
        auto novo = std::make_unique<QTranslator>();
        const QString pasta = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
        const QString arquivo = QStringLiteral("qtbase_") + locale_do_qt(idioma);
        // load adds ".qm" itself and, on a miss, tries shorter names: "qtbase_pt_BR", then
        // "qtbase_pt".
        const bool lido = novo->load(arquivo, pasta);
        // Done even when the load failed, so the previous language does not linger.
        if (atual()) QCoreApplication::removeTranslator(atual().get());
        atual().reset();
        if (!lido) {
            paths::log("INTERFACE", "tradução do Qt ausente: " + (pasta + QStringLiteral("/") + arquivo + QStringLiteral(".qm")).toStdString());
            return false;
        }
        QCoreApplication::installTranslator(novo.get());
        // The move changes only the owner; the object's address, which the application holds,
        // stays the same.
        atual() = std::move(novo);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace tavix::ui::traducao_qt
