#pragma once
// The one path every game takes from the launcher: TAVIX Runner started as a child with a
// system, an emulator, a core and a ROM path, as EmulationStation would start it. The
// launcher never starts an emulator itself. Here: which ROM path to hand over, the
// connect-the-controller overlay first when it makes sense, the 4.0 s guard against a second
// start of the same ROM, the runner's command line, the registry of runners started here, the
// watchers that call back once a runner ends, and exit code 3 ("the emulator did not open")
// read as "nothing to do after closing".
//
// A runner started here lives on its own: nothing here kills it or sends it anything, it
// survives the launcher, and each one is reaped once it ends (also one whose registry entry
// was replaced or that nobody asks about), so none stays a zombie.
//
// GUI thread only: the choice, the start, the registry, the timers and the callbacks. Nothing
// raises: failures are shown in message boxes attached to `pai`.
#include <QList>
#include <QMetaType>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <any>
#include <array>
#include <concepts>
#include <exception>
#include <filesystem>
#include <memory>
#include <set>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

// moc defines the GNU macro `linux`, which would break the platform namespace below.
#ifdef Q_MOC_RUN
#undef linux
#endif
#include "tavix_core/db.hpp"
#include "tavix_core/extractor.hpp"
#include "tavix_core/importar.hpp"
#include "tavix_core/plataforma/linux/processo.hpp"
#include "tavix_core/traducoes.hpp"
#include "ui_qt/janela.hpp"
#include "ui_qt/sobreposicao.hpp"

namespace tavix::instalar_membros {
struct LinhaDaBiblioteca;
}

class QButtonGroup;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace tavix::ui {

class CartaoJogo;
class EstadoVazio;
class Grade;
class Tarefa;

// The game row the path reads: a read-only mapping. `system`, `file`, `name` and `real_path`
// are read as always present (a missing one reads as empty); optional keys (`membro_id`,
// `capa`, ...) only through `opcional`.
class LinhaDeJogo {
public:
    LinhaDeJogo() = default;
    LinhaDeJogo(db::Linha campos) : campos_(std::move(campos)) {}  // NOLINT: any mapping is a row
    // A members' library row: the common keys plus `membro_id` and `capa` (when it has one).
    static LinhaDeJogo da_biblioteca(const instalar_membros::LinhaDaBiblioteca& l);

    std::string system() const { return texto("system"); }
    std::string file() const { return texto("file"); }
    std::string name() const { return texto("name"); }
    // The installed game's path; empty when not installed.
    std::string real_path() const { return texto("real_path"); }
    // Bytes on disk; 0 when unknown.
    std::int64_t disk_size() const;
    // `name`, or the stem of `file` when the name is empty or none.
    std::string nome_exibido() const;

    // The one accessor of optional keys: none for a missing key or a none value; a number
    // reads as its decimal text.
    std::optional<std::string> opcional(std::string_view chave) const;
    const db::Linha& campos() const { return campos_; }

private:
    std::string texto(std::string_view chave) const { return opcional(chave).value_or(std::string()); }
    db::Linha campos_;
};

// The online launch option: the room's libretro core, which both sides must use, and extra
// runner arguments (the netplay options, or "-sobaixar" "1" for a download-only run).
struct OpcoesOnline {
    std::string core;
    std::vector<std::string> args;
};

// How a watched runner ended, for callers that ask: its ending (exit code or signal) and
// whether it had started an emulator process (the runner also ends with 0 after a failed
// emulator check, a refused dependency window or a failed start).
struct FimDoRunner {
    plataforma::linux::Termino termino;
    bool emulador_iniciou = false;
};

// The after-close callback: either with no arguments, or taking the FimDoRunner. Runs once,
// on the GUI thread, after the runner ends with any exit code other than 3. It must not
// raise; an error it lets out is logged and dropped.
class AoFechar {
public:
    AoFechar() = default;
    AoFechar(std::nullptr_t) {}  // NOLINT
    template <class F>
        requires(std::invocable<F&> && !std::same_as<std::decay_t<F>, AoFechar>)
    AoFechar(F f) : simples_(std::move(f)) {}  // NOLINT
    template <class F>
        requires(std::invocable<F&, const FimDoRunner&> && !std::invocable<F&>)
    AoFechar(F f) : com_fim_(std::move(f)) {}  // NOLINT

    explicit operator bool() const { return static_cast<bool>(simples_) || static_cast<bool>(com_fim_); }
    // Whether the caller asked for the ending.
    bool quer_fim() const { return static_cast<bool>(com_fim_); }
    void operator()(const FimDoRunner& fim) const;

private:
    std::function<void()> simples_;
    std::function<void(const FimDoRunner&)> com_fim_;
};

// Seconds between two accepted starts of one ROM (an online start is never refused).
inline constexpr double JANELA_DEBOUNCE_S = 4.0;

// Plays a game row through the runner.
// - `rom_para_baixar`: the path EmulationStation would pass for a game not yet installed; it
//   need not exist (the runner knows the game by its name and downloads it).
// - `ao_fechar`: called once after the runner ends, except with exit code 3.
// - `online`: the room's core and arguments; skips the guard and the controller overlay.
// Returns whether a runner was started during this call: false when the row's file is
// missing, the start was refused by the guard or failed, and while the connect-the-controller
// overlay is open (its play action may start one later). Callers may ignore it.
bool jogar_diretamente(QWidget* pai, const LinhaDeJogo& j,
                       const std::optional<std::string>& rom_para_baixar = std::nullopt,
                       AoFechar ao_fechar = {}, const std::optional<OpcoesOnline>& online = std::nullopt);

// The runner started here for `rom` (compared without letter case): none when none was
// started or the ended one was already forgotten; true while it runs; false once it has
// ended, forgetting it in the same call.
std::optional<bool> runner_vivo(const std::string& rom);

// The connect-the-controller overlay, built with the parent widget, the game's display name,
// the console's display name and a play action, and opened. It calls the action at most once,
// when the user chooses to play; closing it any other way starts nothing. The path uses it for
// a system outside WIN_LIKE, without `online`, with SDL available. By default it is the
// controllers page's DialogoConectarControle; an empty one (tests) starts the game at once.
using AbrirConecteControle =
    std::function<void(QWidget* pai, const QString& nome, const QString& console, std::function<void()> jogar)>;
void definir_conecte_controle(AbrirConecteControle abrir);

namespace detail {
// The overlay the path opens when no other was set: the controllers page's.
AbrirConecteControle conecte_controle_padrao();
// Monotonic seconds read by the guard; replaceable for tests (null restores the real clock).
void definir_relogio(std::function<double()> relogio);
// The runner program and the arguments a start would use for this row, ROM and option.
std::vector<std::string> linha_de_comando(const std::string& sistema, const std::string& rom,
                                          const std::optional<OpcoesOnline>& online);
// Running watchers, and runners in the registry.
int vigias();
int registrados();
// The registry entry's process id for `rom`, or none.
std::optional<pid_t> pid_registrado(const std::string& rom);
}  // namespace detail

// ---- "Meus jogos": the installed-games page ----
//
// Every game on the disk as a cover card in a responsive grid: the catalogue games that are
// installed, then the members' games the launcher installed that match no catalogue row. A
// summary, a search field, a sort order and chips by system on top; a disk scan that adopts
// games put in the console folders by hand, and the import of a game the user already has
// (DialogoImportar). The page holds nothing beyond what it shows: every entry reloads it from
// the store, the members' registry and the disk. Disk scan, cover recovery and import run as
// background tasks; everything else on the GUI thread. Nothing raises.

// The sort orders, in the order of the sort box.
inline constexpr std::array<const char*, 4> ORDENS = {"jogos.ordem_plataforma", "jogos.ordem_nome", "jogos.ordem_maior",
                                                      "jogos.ordem_menor"};  // text keys

// "Adicionar jogo que já baixei": pick a console and a file; the import extracts, organises and
// files the game, with progress and cancellation. While an import runs, every way of closing
// (the header's button, Esc, a click outside, the controller's B) asks for its cancellation,
// and the overlay stays open until the import ends (it removes its own work area first).
class DialogoImportar : public Sobreposicao {
    Q_OBJECT
public:
    explicit DialogoImportar(QWidget* pai);
    ~DialogoImportar() override;

    void fechar() override;

    bool importando() const { return static_cast<bool>(tarefa_); }
    bool cancelamento_pedido() const { return cancel_ != nullptr && cancel_->is_set(); }
    void escolher_arquivo();
    void importar();
    void cancelar();

    QComboBox* console;
    QLabel* arquivo_rotulo;
    QPushButton* btn_arquivo;
    QLabel* status;
    QProgressBar* barra;
    QPushButton* btn_fechar;
    QPushButton* btn_cancelar;
    QPushButton* btn_adicionar;
    std::optional<QString> arquivo;

    // The file picker: (parent, title, filter) -> the chosen file, or none. Tests answer it;
    // the default is the system's open-file dialog.
    static std::function<std::optional<QString>(QWidget*, const QString&, const QString&)> escolher;

signals:
    // A game was imported (after the page's reload and toast); its final path.
    void importou(const QString& caminho);

private:
    void revisar();
    void definir_status(const QString& texto, const QString& tom);
    void terminou(const std::any& resultado, const std::exception_ptr& erro);
    std::unique_ptr<Tarefa> tarefa_;
    std::shared_ptr<extractor::Evento> cancel_;
    QString console_importado_;
};

class TelaJogos : public Pagina {
    Q_OBJECT
public:
    TelaJogos();
    ~TelaJogos() override;
    void ao_entrar() override;

    // Reloads rows, summary, covers, chips and grid, then starts the cover recovery.
    Q_INVOKABLE void recarregar() override;
    // Sets the system filter, clears the search, rebuilds the chips and refills the grid.
    Q_INVOKABLE void filtrar_plataforma(const QString& sistema);
    void filtrar_plataforma(const std::string& sistema) { filtrar_plataforma(QString::fromStdString(sistema)); }
    // Opens the import overlay.
    void abrir_importar();
    // Runs the disk scan in the background (a press while one runs is ignored).
    void procurar_no_disco();

    // What a card's actions do, reachable for the home page and tests.
    void jogar(const LinhaDeJogo& j);
    void abrir_pasta_do_jogo(const LinhaDeJogo& j);
    void excluir(const LinhaDeJogo& j);

    // The rows in load order, and the bytes on disk of them all.
    std::vector<LinhaDeJogo> linhas;
    std::int64_t total = 0;
    std::optional<QString> filtro;

    QLabel* resumo;
    QPushButton* btn_procurar;
    QPushButton* btn_importar;
    QLineEdit* busca;
    QComboBox* ordem;
    QWidget* caixa_chips;
    std::vector<QPushButton*> chips;
    EstadoVazio* vazio;
    QPushButton* btn_vazio;
    Grade* grade;
    QPointer<DialogoImportar> importar_dialogo;
    // The cards of the last fill, in grid order.
    QList<CartaoJogo*> cartoes() const;
    // Whether the first entry's read or its fill, made a few cards at a time, is under way.
    bool carregando() const { return static_cast<bool>(tarefa_leitura_) || continuar_; }
    // Whether the scan or the cover task runs.
    bool procurando() const { return static_cast<bool>(tarefa_procurar_); }
    bool recuperando_capas() const { return static_cast<bool>(tarefa_capas_); }
    // What a row's card shows: its cover (stored cover, cover found by path, local art), its
    // state badge ("Provisório") and whether a translation exists for it.
    QString capa_de(const LinhaDeJogo& j);
    std::optional<std::pair<QString, QString>> selo(const LinhaDeJogo& j) const;
    bool tem_traducao(const LinhaDeJogo& j);
    // How many times the translation catalogue was read (for tests).
    int leituras_de_traducoes() const { return leituras_traducoes_; }

protected:
    void resizeEvent(QResizeEvent* e) override;
    void showEvent(QShowEvent* e) override;

private:
    // The empty state of a library with no game: its sentence points to the import button by
    // the text the button shows (its short text on a narrow page).
    void mostrar_sem_jogos();
    bool vazio_sem_jogos_ = false;
    // With `so_se_mudou`, a build that would show what is already shown is skipped.
    void montar_chips(bool so_se_mudou = false);
    void ajustar_chips();
    // With `aos_poucos`, cards are made for about 20 ms and the rest on the next turns of the
    // event loop.
    void preencher(bool so_se_mudou = false, bool aos_poucos = false);
    void recuperar_capas();
    void preparar_busca();
    void fim_procurar(const std::any& resultado, const std::exception_ptr& erro);
    void ir_para(const QString& chave);

    // What the chips and the grid show, as of their last build. A reload that finds the same
    // leaves them as they are: switching to the page re-reads everything but rebuilds nothing
    // when nothing changed while it was away.
    struct VistaDosChips {
        std::optional<QString> filtro;
        std::int64_t total = 0;
        std::map<QString, std::int64_t> por_sistema;
        bool operator==(const VistaDosChips&) const = default;
    };
    struct VistaDoCartao {
        QString nome, sistema, tamanho, capa;
        bool traducao = false;
        std::optional<std::pair<QString, QString>> selo;
        std::shared_ptr<const db::Linha> dados;  // what the card's actions receive (shared, never changed)
        bool operator==(const VistaDoCartao& o) const {
            return nome == o.nome && sistema == o.sistema && tamanho == o.tamanho && capa == o.capa &&
                   traducao == o.traducao && selo == o.selo &&
                   (dados == o.dados || (dados && o.dados && *dados == *o.dados));
        }
    };
    struct VistaDaGrade {
        std::vector<VistaDoCartao> cartoes;
        bool procurando_algo = false;  // the empty state's form, when there are no cards
        bool operator==(const VistaDaGrade&) const = default;
    };
    std::optional<VistaDosChips> vista_chips_;
    std::optional<VistaDaGrade> vista_grade_;
    // The cards made since the last rebuild, by row: a search, a filter or a sort shows them
    // again (those it leaves out wait hidden in the grid) instead of making new ones.
    struct CartaoFeito {
        VistaDoCartao vista;
        QPointer<CartaoJogo> cartao;
    };
    std::vector<CartaoFeito> feitos_;
    void descartar_cartoes();

    QButtonGroup* grupo_chips_ = nullptr;
    std::map<std::string, std::filesystem::path> capas_por_caminho_;
    std::optional<std::vector<traducoes::Traducao>> traducoes_;
    int leituras_traducoes_ = 0;
    // The answers of arte_do_jogo by (system, file), kept across reloads while the system's
    // art folders and ROM extensions stay as they were; each system is checked once a reload.
    struct MarcaDaArte {
        std::vector<std::tuple<std::int64_t, std::int64_t, std::uintmax_t>> pastas;  // mtime s, ns, inode
        std::optional<std::set<std::string>> extensoes;
        bool operator==(const MarcaDaArte&) const = default;
    };
    void conferir_arte(const std::string& sistema);
    static MarcaDaArte marca_da_arte(const std::string& sistema);
    // What a reload reads from the store, the members' registry and the disk (any thread);
    // with `com_artes`, also the art of every card that needs it.
    struct Leitura {
        std::vector<LinhaDeJogo> linhas;
        std::int64_t total = 0;
        std::map<std::string, bool> provisorios;
        std::map<std::string, std::filesystem::path> capas_por_caminho;
        std::map<std::string, MarcaDaArte> marcas;
        std::map<std::pair<std::string, std::string>, QString> artes;
    };
    static Leitura ler(bool com_artes);
    void aplicar(Leitura l, bool aos_poucos);
    bool lida_ = false;     // a read was shown
    int rodada_ = 0;        // the last read asked; an older answer is dropped
    bool continuar_ = false;  // a fill made a few cards at a time has more to make
    // What placing and showing one new card cost in the grid on the last turn with the grid
    // visible (ms; a first guess until then): a turn budgets it with the making, visible or not
    // (the page may be shown before the next turn).
    double custo_na_grade_ = 0.2;
    std::unique_ptr<Tarefa> tarefa_leitura_;
    std::map<std::pair<std::string, std::string>, QString> artes_;
    std::map<std::string, MarcaDaArte> marcas_arte_;
    std::set<std::string> arte_conferida_;
    // Per reload: the answers of the translation test, by row.
    std::map<std::size_t, bool> traducao_da_linha_;
    // Per reload, by row: the sort keys and the card's view, worked out on the first fill that
    // needs them, so a keystroke or a sort only filters and orders the rows.
    struct ChavesDaLinha {
        QString nome;        // display name, lower case
        QString sistema;     // system display name, lower case
        QString sistema_id;  // system id as stored
        std::int64_t tamanho = 0;
    };
    std::vector<ChavesDaLinha> chaves_;
    std::map<QString, QString> nomes_sistema_;  // system id -> display name
    std::vector<std::optional<VistaDoCartao>> vistas_;
    mutable std::map<std::string, bool> provisorios_;  // members' id -> provisional, per reload
    std::set<std::string> capas_tentadas_;
    std::unique_ptr<Tarefa> tarefa_procurar_;
    std::unique_ptr<Tarefa> tarefa_capas_;
    std::vector<QPointer<QWidget>> vazio_botoes_;
};

namespace detail {
// The core's import, replaceable for tests (empty restores importar::importar).
using Importador = std::function<std::filesystem::path(const std::string& sistema, const std::filesystem::path& arquivo,
                                                       const importar::OpcoesImportar& opcoes)>;
void definir_importador(Importador f);
}  // namespace detail

}  // namespace tavix::ui

Q_DECLARE_METATYPE(tavix::ui::LinhaDeJogo)
