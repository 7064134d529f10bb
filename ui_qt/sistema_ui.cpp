/*
 * Answers the interface's questions about the system it runs on, opens folders through the
 * platform layer, and words the message shown while the server configuration is lacking. These are
 * free functions with little shared state: the Steam Deck answer is computed once from the
 * environment and the os-release file, then kept. That answer decides whether the keyboard tip is
 * installed at all; once installed, an application-wide event filter watches focus changes and
 * raises a toast per field.
 */
#include "ui_qt/sistema_ui.hpp"

#include <QApplication>
#include <QEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QSet>
#include <QTextEdit>
#include <QTimer>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "tavix_core/paths.hpp"
#include "tavix_core/plataforma/plataforma.hpp"
#include "tavix_core/proxy_client.hpp"
#include "ui_qt/idioma.hpp"
#include "ui_qt/widgets.hpp"

namespace tavix::ui {

namespace detail {

fs::path arquivo_os_release = "/etc/os-release";

// Goes from the cheapest and most explicit sign to the slowest. The TAVIX_STEAM_DECK variable is
// tested before the platform, so it gives true on any system, while the other signs count on Linux
// alone. A file that can't be opened means false.
bool calcular_steam_deck() {
    const auto igual_a_um = [](const char* nome) {
        const char* v = std::getenv(nome);
        // The null test must come first, since building a string_view from a null pointer is
        // undefined. Only the exact text "1" counts; "true" or "01" does not.
        return v && std::string_view(v) == "1";
    };
    if (igual_a_um("TAVIX_STEAM_DECK")) return true;
    if (!plataforma::E_LINUX) return false;
    if (igual_a_um("SteamDeck") || igual_a_um("SteamOS")) return true;
    std::ifstream f(arquivo_os_release, std::ios::binary);
    if (!f) return false;
    std::stringstream s;
    s << f.rdbuf();
    const QString texto = QString::fromUtf8(s.str());  // undecodable bytes become U+FFFD
    for (const QString& linha : texto.split(u'\n')) {
        const qsizetype igual = linha.indexOf(u'=');
        if (igual < 0) continue;
        const QString chave = linha.left(igual).trimmed();
        // The whole key has to match: VARIANT_ID=steamos is skipped, while ID_LIKE="steamos arch"
        // goes on and matches by substring.
        if (chave != u"ID" && chave != u"ID_LIKE") continue;
        QString valor = linha.mid(igual + 1).trimmed();
        if (valor.size() >= 2 && valor.startsWith(u'"') && valor.endsWith(u'"')) valor = valor.mid(1, valor.size() - 2);
        if (valor.toLower().contains(QStringLiteral("steamos"))) return true;
    }
    return false;
}

}  // namespace detail

bool so_windows() { return plataforma::E_WINDOWS; }

bool tem_menu_roleta() { return plataforma::E_WINDOWS; }

bool e_steam_deck() {
    // The static is initialised on the first call only. Catching inside the initialiser makes a
    // failure a lasting false; an escaping exception would leave the static unset and the test
    // would run again on the next call.
    static const bool deck = [] {
        try {
            return detail::calcular_steam_deck();
        } catch (...) {
            return false;
        }
    }();
    return deck;
}

fs::path caminho_runner() { return paths::APP_DIR / plataforma::nome_executavel("TAVIX Runner"); }

bool abrir_pasta(const fs::path& pasta, bool criar) {
    if (criar) {
        std::error_code ec;
        fs::create_directories(pasta, ec);
        // The result of create_directories is not used because it is also false when the folder
        // already exists; the error code and the folder check decide instead.
        if (ec || !paths::e_pasta(pasta)) return false;
    }
    return plataforma::abrir_no_sistema(pasta.string());
}

bool revelar(const fs::path& caminho) {
    const fs::path pasta = paths::e_pasta(caminho) ? caminho : caminho.parent_path();
    return plataforma::abrir_no_sistema(pasta.string());
}

namespace {

// A read-only field is refused without being remembered, so it can still get its tip if it takes
// the focus after becoming editable.
bool campo_editavel(QObject* o) {
    if (auto* l = qobject_cast<QLineEdit*>(o)) return !l->isReadOnly();
    if (auto* t = qobject_cast<QTextEdit*>(o)) return !t->isReadOnly();
    if (auto* p = qobject_cast<QPlainTextEdit*>(o)) return !p->isReadOnly();
    return false;
}

// Remembers the fields already told by identity, and forgets a field when it is destroyed:
// a field of a new overlay may reuse a freed address.
class FiltroDicaTeclado : public QObject {
public:
    using QObject::QObject;

protected:
    // Installed on the application, this sees the events of all its objects, so the cheap type
    // test comes first. It returns false in every case so that the field still receives its focus
    // event.
    bool eventFilter(QObject* o, QEvent* e) override {
        try {
            if (e->type() == QEvent::FocusIn && campo_editavel(o) && !avisados_.contains(o)) {
                avisados_.insert(o);
                // By the time destroyed is emitted the field is no longer a whole widget, so the
                // pointer serves only as a key to remove.
                connect(o, &QObject::destroyed, this, [this, o] { avisados_.remove(o); });
                QPointer<QWidget> campo(static_cast<QWidget*>(o));
                // The zero timer puts the toast off until control is back in the event loop, after
                // the focus change is handled. The field may be deleted in between, which turns
                // the QPointer null and drops the toast.
                QTimer::singleShot(0, this, [campo] {
                    if (campo) toast(campo, tx(DICA_TECLADO) + u'.', QStringLiteral("info"));
                });
            }
        } catch (...) {
        }
        return false;
    }

private:
    QSet<QObject*> avisados_;
};

}  // namespace

void instalar_dica_teclado(QApplication& app) {
    if (!e_steam_deck()) return;
    static QPointer<QObject> instalado;
    // The application owns the filter as its parent. When that application is destroyed the
    // QPointer clears itself, so a later application in the same process gets its own filter.
    if (instalado && instalado->parent() == &app) return;
    instalado = new FiltroDicaTeclado(&app);
    app.installEventFilter(instalado);
}

QString falta_configuracao() {
    // Declared outside the try so that the switch still has a state to read when either call
    // throws: that of a default-constructed Bootstrap.
    proxy_client::Bootstrap b;
    try {
        if (proxy_client::is_configured()) return {};
        // Reached only when not configured; this second read is there to find the reason to tell.
        b = proxy_client::ler_bootstrap();
    } catch (...) {
    }
    const std::string arquivo = paths::BOOTSTRAP_FILE.string();
    switch (b.estado) {
        case proxy_client::EstadoBootstrap::nao_e_arquivo:
            return tx("sistema.configuracao_nao_e_arquivo", {{"arquivo", arquivo},
                                                             {"tipo", i18n::t("sistema.entrada_" + b.tipo)},
                                                             {"pasta", paths::DATA_DIR.string()}});
        case proxy_client::EstadoBootstrap::grande_demais:
            return tx("sistema.configuracao_grande_demais",
                      {{"arquivo", arquivo},
                       {"tamanho", i18n::tamanho(static_cast<double>(b.tamanho))},
                       {"limite", i18n::tamanho(static_cast<double>(proxy_client::LIMITE_BOOTSTRAP))}});
        case proxy_client::EstadoBootstrap::ilegivel:
            return tx("sistema.configuracao_ilegivel", {{"arquivo", arquivo}});
        default:
            return tx("sistema.falta_arquivo_configuracao_servidor", {{"pasta", paths::DATA_DIR.string()}});
    }
}

}  // namespace tavix::ui
