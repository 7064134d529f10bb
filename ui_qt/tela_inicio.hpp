#pragma once
// The home page (section key `inicio`): the launcher's first page. Four blocks, top to
// bottom: a greeting, a hero card that continues a game, quick access to the user's systems
// and a downloads list (the members' installs under way, with real pause and cancel, then the
// first installed games). It reads the store and the members' install manager and starts
// games through the play path; its only commands are the pause and cancel of members'
// installs. The page is rebuilt whole on every entry.
//
// Also shared with other pages: `arte_do_jogo` (the local cover of a game), `_gb` (the size
// text) and `PASTAS_ARTE` (the art folders, in search order).
//
// The EmulationStation opener and its menu package exist only where the TV menu does
// (`tem_menu_roleta`); here `abrir_emulationstation` returns at once.
//
// Threads: the page lives on the GUI thread and starts no thread of its own; the manager's
// signals arrive queued. `arte_do_jogo`, `_gb`, `_milhar` and `_primeiro_nome` may be called
// from any thread. Nothing raises: failed reads give the no-games page.
#include <QPointer>
#include <QString>
#include <QTime>

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tavix_core/db.hpp"
#include "ui_qt/janela.hpp"

class QVBoxLayout;
class QWidget;

namespace tavix::media_proxy {
class MediaProxyServer;
}

namespace tavix::ui {

class Hero;
class LinhaDownload;

// Art folders under a system's folder, in search order.
inline constexpr std::array<const char*, 5> PASTAS_ARTE = {"images", "media/images", "media/wheel", "_images",
                                                          "marquees"};
// The EmulationStation menu package (where the TV menu exists).
inline constexpr char PACOTE_ROLETA[] = "tavix_roleta.zip";

// The local cover of a game: the first picture (".png", ".jpg", ".jpeg", any case) in the art
// folders of the system, in the order each folder lists them, whose lower-cased stem starts
// with the game file's lower-cased stem cut to 24 characters; when none does, the same with
// the name less each further container or ROM extension in turn ("X.gba.7z": "x.gba", then
// "x", the scraper's "X-image.png"); none when nothing matches.
// Missing or unreadable folders are skipped. A folder's listing is kept until the folder
// changes, so repeated calls over a large art folder are cheap. Any thread; never raises.
std::optional<std::filesystem::path> arte_do_jogo(const std::string& system, const std::string& arquivo);

// A size as the whole program writes it (i18n::tamanho, as the catalogue does): "1,5 GB",
// "700 MB", "256 KB"; none and 0 read "0 B".
QString _gb(std::optional<std::int64_t> n);
// "1.234": a count with "." as the thousands separator.
QString _milhar(std::int64_t n);
// The greeting of the hour of the local time: "Bom dia" below 12, "Boa tarde" below 18,
// "Boa noite" otherwise. The clock is the one set by detail::definir_relogio_inicio.
QString _saudacao();
QString _saudacao(const QTime& hora);
// The first name of an e-mail address ("joao.silva@x.com" -> "Joao"), "jogador" when none.
QString _primeiro_nome(const std::optional<std::string>& email);

// Windows builds only: opens EmulationStation on the TV menu. Returns at once here.
void abrir_emulationstation(QWidget* pai, media_proxy::MediaProxyServer* proxy = nullptr);

class TelaInicio : public Pagina {
    Q_OBJECT
public:
    explicit TelaInicio(std::function<void()> ao_sair = {}, media_proxy::MediaProxyServer* proxy = nullptr);
    ~TelaInicio() override;
    // Rebuilds the page.
    void ao_entrar() override;

    // Clears the page and adds the four blocks again from the store.
    void montar();
    // Brings the rows of the members' installs in line with the manager.
    void atualizar_ativos();

    // The blocks as last built (null while none).
    QPointer<QLabel> saudacao;
    QPointer<Hero> hero;
    QPointer<QWidget> caixa_sistemas;
    std::vector<QPointer<QPushButton>> botoes_sistemas;
    QPointer<QWidget> caixa_downloads;
    // Installed rows, ordered by system id then file name (empty when the read failed).
    std::vector<db::Jogo> instalados;
    // Members' job id -> its row.
    std::map<std::string, QPointer<LinhaDownload>> ativos;
    // The rows of installed games in the downloads block.
    std::vector<QPointer<LinhaDownload>> recentes;

protected:
    void resizeEvent(QResizeEvent* e) override;
    void showEvent(QShowEvent* e) override;

private:
    QWidget* bloco_saudacao();
    QWidget* bloco_hero();
    QWidget* acesso_rapido();
    QWidget* bloco_recentes();
    void ajustar_sistemas();
    void ir_para(const QString& chave, const std::optional<std::string>& sistema = std::nullopt);
    void ligar_gerenciador();

    std::function<void()> ao_sair_;
    media_proxy::MediaProxyServer* proxy_;
    QWidget* corpo_ = nullptr;
    bool montada_ = false;  // built at least once (on entry, or when first shown without one)
    QVBoxLayout* coluna_ = nullptr;
    QPointer<QVBoxLayout> caixa_ativos_;
    // The downloads block's empty state, shown only while there is no row at all.
    QPointer<QWidget> vazio_downloads_;
    bool ligado_ao_gerenciador_ = false;
};

namespace detail {
// The clock of the greeting (local time of day); empty restores the real clock.
void definir_relogio_inicio(std::function<QTime()> relogio);
// Forgets every kept art-folder listing.
void esquecer_arte();
// How many art folders were listed from the disk since the start (for tests).
int listagens_de_arte();
// The prefixes arte_do_jogo tries, best first (lower case, cut to 24 characters): the stem,
// then the name less each further container extension, or ROM extension (one that
// EmulationStation lists for the system; without its file, any short real extension).
std::vector<std::string> alvos_de_arte(const std::string& system, const std::string& arquivo);
}  // namespace detail

}  // namespace tavix::ui
