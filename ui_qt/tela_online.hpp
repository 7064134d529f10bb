#pragma once
// What every panel and dialog of the online page shares: the tables of avatars, states, chat
// events, friend statuses and member states; the small helpers (labels, pills, the ping
// badge, a member's state, the ready count and the start rule that mirrors the room
// service); the more-actions button of a member row with the position of its menu; the
// panel contract; and the profile form. Nothing here talks to the network: every message
// goes through the online controller (ui_qt/online_controle.hpp).
//
// Records (members, rooms, games) are the room service's JSON objects as the controller keeps
// them; they are read through protocolo_online's forgiving readers, so a missing or mistyped
// field reads as empty. Text that comes from the service is shown through de_fora (no
// control characters, no direction overrides) and as plain text; where rich text is built
// (chat lines) every value is HTML-escaped.
//
// The dialogs and corner notices are in tela_online_dialogos.hpp.
// GUI thread only; nothing here raises.
#include <QLabel>
#include <QPoint>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavix_core/protocolo_online.hpp"

class QButtonGroup;
class QComboBox;
class QGridLayout;
class QLayout;
class QLineEdit;
class QMenu;
class QTimer;
class QVBoxLayout;

namespace tavix::ui {

class ControleOnline;

// ---- Tables ----

struct Par {
    const char* chave;
    const char* texto;
};

// Avatar key -> glyph, in the order of the avatar grid.
inline constexpr std::array<Par, 12> AVATARES{{
    {"controle", "🎮"},
    {"arcade", "🕹️"},
    {"joystick", "👾"},
    {"estrela", "⭐"},
    {"raio", "⚡"},
    {"coroa", "👑"},
    {"fogo", "🔥"},
    {"caveira", "💀"},
    {"alien", "👽"},
    {"robo", "🤖"},
    {"ninja", "🥷"},
    {"espada", "⚔️"},
}};

// State codes: empty (not said), the 27 Brazilian units, and EX (outside Brazil).
inline constexpr std::array<const char*, 29> UFS{
    "",   "AC", "AL", "AP", "AM", "BA", "CE", "DF", "ES", "GO", "MA", "MT", "MS", "MG", "PA",
    "PB", "PR", "PE", "PI", "RJ", "RN", "RS", "RO", "RR", "SC", "SP", "SE", "TO", "EX",
};

// Room event code -> key of the line text; "{quem}" is the author's nickname, HTML-escaped.
inline constexpr std::array<Par, 9> EVENTOS_CHAT{{
    {"entrou", "online.evento_entrou"},
    {"saiu", "online.evento_saiu"},
    {"expulso", "online.evento_expulso"},
    {"pronto", "online.evento_pronto"},
    {"cancelou_pronto", "online.evento_cancelou_pronto"},
    {"caiu", "online.evento_caiu"},
    {"voltou", "online.evento_voltou"},
    {"afk", "online.evento_afk"},
    {"voltou_afk", "online.evento_voltou_afk"},
}};

// Friend status -> key of the label and dot colour (a design token).
struct StatusAmigo {
    const char* chave;
    const char* rotulo;
    const char* cor;
};
extern const std::array<StatusAmigo, 4> STATUS;

// Member state -> keys of the pill text, style id (object name) and key of the tooltip.
struct EstadoMembro {
    const char* chave;
    const char* pilula;
    const char* estilo;
    const char* dica;
};
inline constexpr std::array<EstadoMembro, 5> ESTADOS{{
    {"reconectando", "online.pilula_reconectando", "estadoReconectando", "online.dica_reconectando"},
    {"em_partida", "online.pilula_em_partida", "estadoPartida", "online.dica_em_partida"},
    {"afk", "online.pilula_afk", "estadoAfk", "online.dica_afk"},
    {"pronto", "online.pilula_pronto", "estadoPronto", "online.dica_pronto"},
    {"aguardando", "online.pilula_aguardando", "estadoAguardando", "online.dica_aguardando"},
}};

// The entry of a state key; null for an unknown key.
const EstadoMembro* estado_por_chave(const std::string& chave);
// The entry of a friend status; "offline"'s for an unknown one.
const StatusAmigo& status_amigo(const std::string& chave);
// The line text of a room event for an author ("?" when empty); empty for an unknown code.
// The nickname is HTML-escaped for a line of markup; with `html` false the line is plain
// text (the chat view writes text runs, where an entity would show as itself).
QString texto_evento(const std::string& codigo, const QString& apelido, bool html = true);

// ---- Small helpers ----

// A text of the room service or of another player as the page shows it
// (texto::para_exibir): no control character, no direction control, right-to-left text
// isolated from the words around it. Values sent back to the service come from the record,
// never from this.
QString de_fora(const std::string& s);

// A name from outside set into a notice's sentence: its first `n` code points as de_fora shows
// them, with "…" when it was longer, so the sentence around it always shows.
QString de_fora_cortado(const std::string& nome, std::size_t n = 40);

// The glyph of an avatar key; 🎮 for an empty or unknown key.
QString avatar(const std::string& chave);
QString avatar(const QString& chave);
QString avatar(const char* chave);
// A plain-text label with an optional style id (object name), wrapping only when asked.
QLabel* _lbl(const QString& texto, const QString& estilo = {}, bool quebra = false);
// A fixed-size pill label, so a pill never stretches to its row's height.
QLabel* _pilula(const QString& texto, const QString& estilo);
// Removes every item of a layout: widgets are hidden and deleted later, nested layouts are
// emptied the same way.
void _limpar(QLayout* layout);
// A game's `nome`, else its `arquivo`, else "?".
QString _nome_jogo(const nlohmann::ordered_json& jogo);
// The ping badge: (text, style id). None: "—" with `selo`; otherwise at least 1 and " ms",
// `seloOk` below 90 ms, `seloAviso` below 160 ms, `selo` from 160 ms up.
std::pair<QString, QString> _ping_texto(std::optional<std::int64_t> ms);
// A member's state key: its `estado` when it is one of ESTADOS' keys, else em_partida when
// in the game, pronto when ready, aguardando otherwise.
std::string _estado(const nlohmann::ordered_json& membro);
// The ESTADOS entry shown for a member; null for the host when ready or waiting (the host
// does not mark ready).
const EstadoMembro* _estado_pessoa(const nlohmann::ordered_json& membro, bool e_anfitriao);
// (ready, total players): the owner counts unless away or reconnecting; any other player
// when ready. Each player counts at most once.
std::pair<int, int> _contagem_prontos(const nlohmann::ordered_json& sala);
// Why the owner cannot start yet (the service's own rule), or none when the start is allowed.
std::optional<QString> _motivo_nao_iniciar(const nlohmann::ordered_json& sala, std::int64_t meu_lic);
// The same rules on records already read.
std::string _estado(const protocolo_online::Membro& membro);
const EstadoMembro* _estado_pessoa(const protocolo_online::Membro& membro, bool e_anfitriao);
std::pair<int, int> _contagem_prontos(const protocolo_online::Sala& sala);
std::optional<QString> _motivo_nao_iniciar(const protocolo_online::Sala& sala, std::int64_t meu_lic);
// The same from a room's counts (protocolo_online::ler_resumo): a group of many members is
// named by its first few and the count of the others.
std::pair<int, int> _contagem_prontos(const protocolo_online::ResumoDaSala& resumo);
std::optional<QString> _motivo_nao_iniciar(const protocolo_online::ResumoDaSala& resumo);
// The global position of a pop-up menu opened from a button: right edges lined up, at least
// 4 px inside the window's left edge, below the button, or above it when it would pass the
// window's bottom.
QPoint _posicao_menu(const QWidget* botao, const QMenu* menu);
// The same from plain geometry (global coordinates), for the rule's table of cases.
QPoint _posicao_menu(const QRect& botao, const QSize& menu, const QRect& janela);
// A text for a button or a menu item: "&" doubled, so Qt shows it instead of taking it for
// a shortcut mark.
QString sem_atalho(const QString& texto);

// A line of rich text the page writes around outside text, made to read left to right (a
// block marked "ltr", no direction character): a paragraph takes its direction from its first
// strong letter, which an outside name at its start would give (its isolate does not count
// there), turning the launcher's own words around it.
QString linha_propria(const QString& html);

// ---- Outside text cut to its column ----

// A one-line label for text from outside, elided ("…") to the label's width: the whole text
// is only what the layout would like, and the label may be made as narrow as a few
// characters, so a long name never pushes the row's other columns or buttons away. The whole
// text is the tooltip while it is cut. Texts past TEXTO_MAXIMO code points are cut first, so
// a name of thousands of characters costs no more than a long one.
//
// With a model the label is rich text: the model is the page's own markup with "%1" where
// the outside text goes (HTML-escaped there, in bold with `negrito`); the model's own width
// stays and the outside text takes what is left. Either way the line reads left to right.
class RotuloElidido : public QLabel {
    Q_OBJECT
public:
    static constexpr qsizetype TEXTO_MAXIMO = 200;

    explicit RotuloElidido(const QString& estilo = {}, QWidget* parent = nullptr);
    void definir(const QString& fora, const QString& modelo = {}, bool negrito = false);
    // The outside text as given (after the cut of TEXTO_MAXIMO).
    const QString& completo() const { return fora_; }
    // Whether the text shown is cut.
    bool cortado() const { return cortado_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* e) override;
    void changeEvent(QEvent* e) override;

private:
    void medir();
    void aplicar();
    QString fora_;
    QString modelo_;
    bool negrito_ = false;
    bool cortado_ = false;
    int largura_modelo_ = 0;
    int largura_fora_ = 0;
};

// Builds a list's rows a few per turn of the event loop, so a long list never holds the
// loop: `comecar` empties the layout and takes the makers of its items in order; the first
// ones are made at once, the others in later turns (a zero timer, so input and painting that
// fell due run between them), at most `por_turno` items and about ORCAMENTO_MS per turn. A
// maker answers the widget to add, or null for none. The layout ends with a stretch.
class MontagemAosPoucos : public QObject {
    Q_OBJECT
public:
    using Fazer = std::function<QWidget*()>;
    static constexpr int ORCAMENTO_MS = 8;

    MontagemAosPoucos(QVBoxLayout* layout, QObject* parent, std::size_t por_turno = 8, bool esticar = true);
    void comecar(std::vector<Fazer> itens);
    // Drops what was still to make (the layout keeps what was made).
    void parar();
    bool montando() const;

private:
    void vez();
    QVBoxLayout* layout_;
    std::size_t por_turno_;
    bool esticar_;
    std::vector<Fazer> itens_;
    std::size_t proximo_ = 0;
    QTimer* timer_;
};

// The note under a capped list, from the text key `chave` with "{mostrados}" and "{total}":
// "Mostrando os primeiros 100 de 2.000 amigos.".
QString nota_de_corte(std::size_t mostrados, std::size_t total, const char* chave);

// ---- The more-actions button of a member row ----

class BotaoMais : public QPushButton {
    Q_OBJECT
public:
    explicit BotaoMais(const QString& apelido, QWidget* parent = nullptr);
    // What the controller's X does on the button: click it.
    Q_INVOKABLE void menu_por_controle();
};

// ---- Panel contract ----

// Every panel of the online page is built with the controller and gets the controller's
// `mudou` topics, plus "mostrar" when the page has just made it current. Unused topics are
// ignored.
class PainelOnline : public QWidget {
    Q_OBJECT
public:
    explicit PainelOnline(ControleOnline* controle, QWidget* parent = nullptr);
    virtual void ao_mudar(const QString& topico) { (void)topico; }

protected:
    ControleOnline* controle_;
};

// What the notices wiring needs of the online page (the page is made elsewhere).
class PaginaComSala {
public:
    virtual ~PaginaComSala() = default;
    // Whether the page shows the current room now.
    virtual bool mostrando_sala() const = 0;
    // Makes a tab current ("salas", ...).
    virtual void mostrar_aba(const QString& aba) = 0;
};

// ---- The profile form ----

// Nickname, avatar and state, used by the first-access panel and the profile panel. The
// nickname's rules are checked by the service only.
// The avatar buttons' emoji text costs, the first time in the process, a walk of the system's
// fallback fonts at the buttons' size for each emoji (tens of ms for the twelve) where the
// colour emoji face their style names first is missing: with `avatares_depois` the buttons are
// left to `montar_avatares` or `montar_alguns_avatares`, so that walk can take event-loop turns
// of its own.
class FormPerfil : public QWidget {
    Q_OBJECT
public:
    FormPerfil(ControleOnline* controle, const QString& texto_botao, QWidget* parent = nullptr,
               bool avatares_depois = false);
    // Makes the avatar buttons in their grid, once, and lays out their text; later calls do
    // nothing. `carregar` and `salvar` call it first.
    void montar_avatares();
    // Makes the next `quantos` avatar buttons, in order; true while some are still to come.
    bool montar_alguns_avatares(int quantos);
    bool avatares_montados() const { return grade_ == nullptr; }
    // Fills the form from the controller's profile.
    void carregar();
    // The button's step: sends `definir_perfil`, or explains why not.
    void salvar();

    QLineEdit* campo_apelido;
    QLabel* nota;
    QButtonGroup* grupo_avatar;
    QComboBox* escolha_uf;
    QPushButton* botao_salvar;

private:
    ControleOnline* controle_;
    // The avatars' grid until its buttons are made, then null.
    QGridLayout* grade_ = nullptr;
    int avatares_feitos_ = 0;
};

}  // namespace tavix::ui
