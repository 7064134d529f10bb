#pragma once
// The catalogue page and the members' game overlay.
//
// TelaCatalogo (section key "catalogo") shows two catalogues in one grid of painted 3:4 cards:
// the members' list, served page by page by the members' service (catalogo_membros) and
// installed by the launcher's install manager (membros_instalacao), and the system's own
// catalogue (jogos_tavix), downloaded and opened by TAVIX Runner (tela_jogos_tavix). Both are
// read 42 games at a time on the page's own worker threads (one for the members' side, one for
// the own side; they live as long as the launcher, so the store connection and the indexes
// they build serve every page); the page merges them arrival by arrival, drops own games that
// repeat a game already placed (same system, same squashed name), keeps the total, asks for
// the next page near the end of the scroll range, and, while shown, re-reads every 3000 ms the
// store state of the own cards in view. While the page is shown, the page after the last one
// placed is read ahead and kept: reaching the end of the scroll range (or "Carregar mais")
// then places it at once, and the one after is read ahead in turn.
//
// Only the header and the timers are made with the page; the tabs, filters and grid are made
// on the first entry (or the first show without one): the widget pointers below are null
// until then.
//
// DialogoJogoMembro is the overlay of a members' game: its cover, and actions rebuilt from the
// install manager's state (progress with pause and cancel, the last error, play, one download
// button per server with a disk-space panel, or why it cannot be installed). Closing it never
// touches a running install.
//
// GUI thread only, except the workers' bodies (network, on-disk checks, store listing). Nothing
// raises: failures show in the notice line, the count label or the overlay. Names, categories,
// link labels and server messages are shown as plain text.
#include <QPointer>
#include <QString>

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tavix_core/catalogo_membros.hpp"
#include "tavix_core/instalar_membros.hpp"
#include "tavix_core/jogos_tavix.hpp"
#include "ui_qt/janela.hpp"
#include "ui_qt/legenda_controle.hpp"
#include "ui_qt/sobreposicao.hpp"

class QButtonGroup;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QTimer;
class QVBoxLayout;

namespace tavix::ui {

class CartaoCatalogo;
class CartaoTAVIX;
class DialogoJogoTAVIX;
class GradeCatalogo;
class Tarefa;

// ---- Members' game overlay ----

class DialogoJogoMembro : public Sobreposicao {
    Q_OBJECT
public:
    static constexpr int LARGURA = 620;

    DialogoJogoMembro(QWidget* pai, const catalogo_membros::JogoMembro& jogo);
    ~DialogoJogoMembro() override;

    bool ao_botao_controle(const QString& botao) override;

    const catalogo_membros::JogoMembro& jogo() const { return jogo_; }
    QWidget* acoes() const { return acoes_; }
    LegendaControle* legenda() const { return legenda_; }
    const ItensLegenda& itens_legenda() const { return itens_legenda_; }
    // The download buttons of the installable view, in the links' order.
    const std::vector<QPointer<QPushButton>>& botoes_download() const { return botoes_download_; }
    // Whether the size question was asked, and its answer so far (none while it runs).
    bool tamanho_perguntado() const { return perguntado_; }

protected:
    void closeEvent(QCloseEvent* e) override;

private:
    void montar_acoes();
    ItensLegenda legenda_do_download() const;
    bool painel_espaco();
    void tamanho_chegou(const std::any& resultado, const std::exception_ptr& erro);
    void ao_mudar(const QString& id);
    void baixar(const std::optional<catalogo_membros::Link>& link);
    void jogar();
    void recentrar();

    QString id_;
    QPointer<QWidget> pai_;
    catalogo_membros::JogoMembro jogo_;
    QWidget* acoes_;
    QVBoxLayout* acoes_lay_;
    LegendaControle* legenda_;
    ItensLegenda itens_legenda_;
    QPointer<QProgressBar> barra_;
    QPointer<QLabel> status_;
    QPointer<QPushButton> btn_pausa_;
    std::vector<QPointer<QPushButton>> botoes_download_;
    bool perguntado_ = false;
    std::optional<std::int64_t> tamanho_servidor_;
    std::optional<std::int64_t> extraido_;
    std::unique_ptr<Tarefa> tarefa_tamanho_;
};

// ---- Catalogue page ----

class TelaCatalogo : public Pagina {
    Q_OBJECT
public:
    static constexpr int POR_PAGINA = 42;
    static constexpr int DEBOUNCE_MS = 450;
    static constexpr int ATUALIZACAO_MS = 3000;
    static constexpr int AVISO_MS = 8000;
    static constexpr int MARGEM_ROLAGEM = 400;

    TelaCatalogo();
    ~TelaCatalogo() override;

    void ao_entrar() override;
    // Whether the tabs, filters and grid are made (first entry or first show).
    bool montada() const { return grade != nullptr; }
    // Re-reads the own cards in view and the open own overlay's game.
    Q_INVOKABLE void atualizar_estados();

    // Widgets read by tests; null until the page is made (timers excepted).
    std::vector<QPushButton*> abas;
    QLineEdit* busca = nullptr;
    QComboBox* combo = nullptr;
    QLabel* contagem = nullptr;
    QScrollArea* area = nullptr;
    GradeCatalogo* grade = nullptr;
    QLabel* aviso = nullptr;
    QPushButton* btn_mais = nullptr;
    QTimer* timer_busca;
    QTimer* timer_estados;

    // State read by tests.
    int pedido() const { return pedido_; }
    bool carregando() const { return carregando_; }
    // A page read ahead and kept, not yet placed; and one being read ahead.
    bool adiantada() const { return adiantada_ != nullptr; }
    bool adiantando() const { return adiantando_ != nullptr; }
    const QString& total_texto() const { return total_texto_; }
    int duplicados() const { return duplicados_; }
    const std::map<QString, QPointer<CartaoCatalogo>>& cards() const { return cards_; }
    const std::map<std::pair<std::string, std::string>, QPointer<CartaoTAVIX>>& cards_tavix() const {
        return cards_tavix_;
    }
    DialogoJogoTAVIX* dialogo_tavix() const { return dialogo_tavix_; }
    const QString& grupo() const { return grupo_; }

    // Asks for the next page (nothing while one is in flight or when both sides are done); a
    // page read ahead for the same request is placed at once.
    void proxima_pagina();
    // Starts a new run: both sides from their first page.
    void recarregar() override;
    void trocar_grupo(const QString& id);

    // The dedupe key of a game: (system or "", squashed normalised name).
    static std::pair<std::string, std::string> chave(const std::optional<std::string>& sistema, const std::string& nome);

protected:
    void hideEvent(QHideEvent* e) override;
    void showEvent(QShowEvent* e) override;

private:
    struct Resposta;
    struct Pedido;
    struct Chegada;
    class Leitor;

    void montar();
    Pedido pedido_atual() const;
    void enviar(const Pedido& p, bool normal, bool adiantar);
    void chegou(const std::shared_ptr<Chegada>& c);
    void aplicar(Chegada& c);

    void preencher_combo();
    std::optional<std::string> sistema_da_categoria(const QVariant& dado) const;
    void carregar_sistemas();
    // Starts the run of an entry; the own consoles come with its first page when it lists the
    // whole catalogue, else they are read apart.
    void sistemas_com_a_primeira_pagina();
    void carregar_categorias();
    void ao_rolar(int valor);
    void abrir_jogo(const catalogo_membros::JogoMembro& jogo);
    void abrir_tavix(const jogos_tavix::JogoTAVIX& jogo);
    void jogo_mudou(const QString& id);
    void jogo_terminou(const QString& id, const std::optional<QString>& caminho, const std::exception_ptr& erro);
    Tarefa* nova_tarefa();
    void esquecer_tarefa(Tarefa* t);
    std::optional<std::string> versao_catalogo() const;

    QString grupo_ = QStringLiteral("all");
    std::vector<catalogo_membros::Categoria> categorias_;
    std::vector<std::pair<std::string, std::int64_t>> consoles_locais_;
    int pedido_ = 0;
    std::int64_t pagina_ = 0, paginas_ = 1;
    std::int64_t pagina_local_ = 0, paginas_local_ = 1;
    std::int64_t total_api_ = 0, total_local_ = 0;
    std::set<std::pair<std::string, std::string>> vistos_;
    int duplicados_ = 0;
    QString aviso_api_;
    bool carregando_ = false;
    bool montado_ = false;
    std::optional<std::string> versao_local_;
    QString total_texto_;
    std::map<QString, QPointer<CartaoCatalogo>> cards_;
    std::map<std::pair<std::string, std::string>, QPointer<CartaoTAVIX>> cards_tavix_;
    QPointer<DialogoJogoTAVIX> dialogo_tavix_;
    std::vector<std::unique_ptr<Tarefa>> tarefas_;
    // The page readers (two worker threads) and what they read ahead.
    std::shared_ptr<Leitor> leitor_;
    std::shared_ptr<Chegada> adiantada_;
    std::unique_ptr<Pedido> adiantando_;
    bool esperando_adiantada_ = false;
    // The next page sent asks its worker for the own consoles too; and they are awaited with
    // the first page of the current run.
    bool sistemas_com_a_pagina_ = false;
    bool sistemas_pendentes_ = false;
    // Reads again, on a worker, the gamelists rewritten since the last refresh.
    std::unique_ptr<Tarefa> tarefa_indices_;
    QButtonGroup* grupo_abas_ = nullptr;
    QTimer* timer_aviso_;
};

}  // namespace tavix::ui
