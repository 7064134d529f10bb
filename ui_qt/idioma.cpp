/*
 * Looks up interface texts in the core i18n table as Qt strings and shows the key itself when a
 * lookup throws.
 */
#include "ui_qt/idioma.hpp"

namespace tavix::ui {

QString tx(const char* chave, const i18n::Valores& valores) {
    try {
        return QString::fromStdString(i18n::t(chave, valores));
    } catch (...) {
        return QString::fromUtf8(chave);
    }
}

QString txn(const char* chave, long long n, const i18n::Valores& valores) {
    try {
        return QString::fromStdString(i18n::contagem(chave, n, valores));
    } catch (...) {
        return QString::fromUtf8(chave);
    }
}

}  // namespace tavix::ui
