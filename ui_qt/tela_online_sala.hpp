#pragma once
// The room of the online page's `salas` tab, shown while the player holds one: the game and
// the room's code with its copy button, the notice strip that guides a player whose game is
// missing or out of date, the members with their states and a menu each (befriend, remove,
// report), the owner's settings row, the actions (ready, away, start, invite) with what still
// blocks the start, and the room's chat with a divider before the lines that were new when
// the room was opened.
//
// The panel reads the online controller's mirror and sends through it; it keeps no state of
// the service. A failed send leaves everything as it was (the controller shows its notice).
// Member names and chat lines are rich text built here with every value HTML-escaped; menu
// texts are plain text with "&" doubled.
//
// Cost: the controller keeps only the members shown, with the whole room's counts
// (protocolo_online::ler_resumo), so a room of thousands reads as one of fifty; the owner's
// reason not to start names a few members and counts the others; a hidden panel builds
// nothing and draws the room when it is shown. The chat holds only the room's last 100 lines, and changes only when its render key
// (room, number of lines, last line's id, read-at-open mark) changed, so topics that leave
// the chat alone render nothing. Lines that arrive in the room on screen are appended to the
// view and the oldest beyond 100 leave it, so a new line costs the same whatever the history
// holds; the whole view is drawn again only for another room, another mark, or a history
// that the service replaced. Lines are built as text runs with their formats (no markup is
// parsed), so nothing from the service is read as markup. A stream of room updates is drawn a
// few times a second (DESENHOS_POR_SEGUNDO), never once per update.
//
// GUI thread only; nothing here raises.
#include <QElapsedTimer>
#include <QPointer>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "ui_qt/tela_online.hpp"

class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QScrollArea;
class QShowEvent;
class QTextBrowser;
class QTimer;
class QVBoxLayout;

namespace tavix::ui {

class Cartao;
class Interruptor;

class PainelSala : public PainelOnline {
    Q_OBJECT
public:
    // The read-at-open mark that lies above every line id: no divider.
    static constexpr std::int64_t SEM_DIVISOR = 1'000'000'000'000;
    // The chat shows at most this many of the room's last lines.
    static constexpr int LINHAS_CHAT = 100;
    // The room on screen is drawn at most DESENHOS_POR_SEGUNDO times a second, after a quiet
    // while up to DESENHOS_DE_FOLGA times at once: a stream of updates waits, and the draw
    // that ends the wait shows the newest room (and its chat).
    static constexpr int DESENHOS_POR_SEGUNDO = 5;
    static constexpr int DESENHOS_DE_FOLGA = 3;
    // Member rows shown at most in each list (players, spectators), and made in one turn.
    static constexpr std::size_t MEMBROS_MAXIMOS = 50;
    static constexpr std::size_t MEMBROS_POR_TURNO = 4;

    explicit PainelSala(ControleOnline* controle, QWidget* parent = nullptr);

    // "sala", "mostrar", "eu", "amigos", "afk" and "baixando" rebuild the view; "chat",
    // "sala" and "mostrar" render the chat.
    void ao_mudar(const QString& topico) override;

    // Redraws everything but the chat from the held room; nothing changes without one.
    void reconstruir();
    // Renders the chat unless its render key is unchanged.
    void renderizar_chat();
    // Takes the read-at-open mark of the held room (on becoming visible).
    void tomar_marca();

    // The buttons' steps.
    void enviar_chat();
    void alternar_pronto();
    void copiar_codigo();
    void abrir_convite();
    void abrir_menu_membro(const nlohmann::ordered_json& membro, QWidget* botao);

    std::int64_t marca() const { return marca_; }
    // How many times the chat was rendered, and the room drawn, since the panel was made.
    int renderizacoes() const { return renderizacoes_; }
    int desenhos() const { return desenhos_; }
    // Whether a draw waits for its turn (see DESENHOS_POR_SEGUNDO).
    bool desenho_pendente() const;
    // The menu opened last (invite or member), while it exists.
    QMenu* menu_aberto() const;

    // Whether member rows are still to be made in later turns.
    bool montando() const;

    // Whether the owner's settings sit in the card (not in the members' scroll: see acomodar).
    bool ajustes_no_cartao() const;

    // Top row.
    RotuloElidido* titulo;
    QLabel* apoio_titulo;
    QLabel* codigo;
    QPushButton* botao_copiar;
    QPushButton* botao_sair;
    // Notice strip.
    QFrame* aviso;
    QLabel* aviso_texto;
    QPushButton* aviso_botao;
    // Members, in a scroll area of the card's spare height.
    QScrollArea* rolagem_membros;
    QLabel* cabecalho_jogadores;
    QVBoxLayout* linhas_jogadores;
    QLabel* cabecalho_espectadores;
    QVBoxLayout* linhas_espectadores;
    // Settings row (the owner's, while not playing).
    QWidget* linha_ajustes;
    Interruptor* publica;
    Interruptor* espectadores;
    QComboBox* vagas;
    // Action row.
    QPushButton* botao_convidar;
    QPushButton* botao_afk;
    QPushButton* botao_pronto;
    QPushButton* botao_iniciar;
    QLabel* explicacao;
    // Chat.
    QTextBrowser* chat;
    QLineEdit* campo_chat;
    QPushButton* botao_enviar;

protected:
    void showEvent(QShowEvent* e) override;
    bool eventFilter(QObject* alvo, QEvent* e) override;

private:
    // Shares the members' card out when it is short: the members give way first, down to
    // their least height; then the owner's settings scroll at the end of the members; then
    // the explanation hides (the owner's start button keeps the reason as its tip). The
    // actions always keep their height. Runs when the card is resized and when the view is
    // drawn.
    void acomodar();
    void construir_aviso();
    void abrir_menu(QMenu* menu, const QPoint& onde);

    // One line of the chat (and the divider before it when it is the first new one).
    void acrescentar(const nlohmann::ordered_json& linha, std::int64_t meu);
    // Drops the oldest lines beyond LINHAS_CHAT; the divider stays before the first new line.
    void cortar_vista();
    void desenhar_tudo(const nlohmann::ordered_json& linhas, std::int64_t meu);
    // Draws the room and its chat now when the rate allows, or once it does (see
    // DESENHOS_POR_SEGUNDO); a hidden panel draws (notes) at once.
    void pedir_desenho();
    void desenhar_agora();
    void repor_fichas();

    enum class AcaoAviso { Nenhuma, Baixar };
    // What the chat's document holds, block by block.
    enum class TipoBloco { Linha, Divisor, Nota };
    struct BlocoChat {
        TipoBloco tipo;
        bool nova = false;  // a chat line of someone else above the read-at-open mark
    };
    std::deque<BlocoChat> blocos_;
    int linhas_na_vista_ = 0;
    bool divisor_ = false;
    // The controller's counts at the last rendering (lines appended, `sala` messages).
    std::uint64_t anexadas_ = 0;
    std::uint64_t salas_ = 0;
    AcaoAviso acao_aviso_ = AcaoAviso::Nenhuma;
    // (room id, number of lines, last line's id, read-at-open mark) of the last rendering.
    std::optional<std::tuple<std::string, std::size_t, std::string, std::int64_t>> chave_render_;
    std::int64_t marca_ = SEM_DIVISOR;
    std::optional<std::string> sala_da_marca_;
    int renderizacoes_ = 0;
    int desenhos_ = 0;
    // The draws the rate allows now (up to DESENHOS_DE_FOLGA), as of fichas_em_ on relogio_,
    // and the draw waiting for its turn.
    QElapsedTimer relogio_;
    double fichas_ = DESENHOS_DE_FOLGA;
    qint64 fichas_em_ = 0;
    QTimer* adiado_ = nullptr;
    QPointer<QMenu> menu_;
    // The `sala` messages taken when the view was last drawn, and whether the next "sala" is
    // the one the page forwards right after showing the room.
    std::uint64_t sala_desenhada_ = 0;
    bool pular_sala_ = false;
    // The room changed while the panel was hidden: drawn when it is shown.
    bool pendente_ = false;
    Cartao* cartao_membros_ = nullptr;
    QVBoxLayout* membros_ = nullptr;
    QWidget* linha_acoes_ = nullptr;
    MontagemAosPoucos* montagem_jogadores_;
    MontagemAosPoucos* montagem_espectadores_;
};

}  // namespace tavix::ui
