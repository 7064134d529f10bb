#pragma once
// The "Jogar Online" page: its header with the status badge and the join-by-code button, its
// five tabs, and the choice of the panel shown (the lock panel while not online, the
// first-access form until the player has a nickname, else the tab's panel). The page never
// talks to the network itself: everything goes through the online controller, which
// outlives page changes. The lock panel is made with the page; the seven others when the page
// is first entered or shown (or a tab is asked for).
//
// GUI thread only; nothing here raises.
#include <QString>

#include <array>
#include <functional>
#include <map>

#include "ui_qt/janela.hpp"
#include "ui_qt/tela_online.hpp"

class QButtonGroup;
class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;

namespace tavix::ui {

class ControleOnline;
class Cartao;
class PainelSalas;

// A tab of the page: key, icon name, key of the label.
struct AbaOnline {
    const char* chave;
    const char* icone;
    const char* rotulo;
};
inline constexpr std::array<AbaOnline, 5> ABAS{{
    {"salas", "online", "online.aba_salas"},
    {"amigos", "pessoas", "online.aba_amigos"},
    {"ranking", "trofeu", "online.aba_ranking"},
    {"perfil", "controle", "online.aba_perfil"},
    {"ajustes", "config", "online.aba_ajustes"},
}};

// Shown whenever the player is not online: connecting, suspended, open elsewhere, or failed.
// While the transport retries after a failed attempt or a lost connection it says that the
// service could not be reached, with the cause, and offers to try at once; its busy bar shows
// only while a token is being obtained or an attempt runs.
class PainelBloqueio : public PainelOnline {
    Q_OBJECT
public:
    explicit PainelBloqueio(ControleOnline* controle, QWidget* parent = nullptr);
    // Rebuilds on "estado" and "mostrar"; other topics are ignored.
    void ao_mudar(const QString& topico) override;

    QLabel* icone;
    QLabel* titulo;
    QLabel* texto;
    QProgressBar* ocupado;
    QPushButton* botao_primario;
    QPushButton* botao_secundario;

private:
    void reconstruir();
    std::function<void()> acao_primaria_;
    std::function<void()> acao_secundaria_;
};

// Shown to a connected player who has no nickname yet.
class PainelPrimeiroAcesso : public PainelOnline {
    Q_OBJECT
public:
    // `avatares_depois`: the form's avatar buttons are left to `form->montar_avatares()`.
    explicit PainelPrimeiroAcesso(ControleOnline* controle, QWidget* parent = nullptr, bool avatares_depois = false);
    // Reloads the form on "mostrar" and "eu".
    void ao_mudar(const QString& topico) override;

    FormPerfil* form;
};

class TelaOnline : public Pagina, public PaginaComSala {
    Q_OBJECT
public:
    explicit TelaOnline(ControleOnline* controle, QWidget* parent = nullptr);

    // Starts the controller, asks for the room list when connected, and shows a panel.
    void ao_entrar() override;
    // Whether the room panel is current and the page visible.
    Q_INVOKABLE bool mostrando_sala() const override;
    // Checks the tab's button and goes to the tab; an unknown key is ignored.
    Q_INVOKABLE void mostrar_aba(const QString& aba) override;

    QString aba_atual() const { return aba_; }
    // Whether the panels beyond the lock panel exist yet, and making them (once; later calls do
    // nothing).
    bool montado() const { return montado_; }
    void montar_paineis();
    // Makes the next panel not made yet, in the stack's order; whether any is left after it.
    // The start-up makes them so, one per idle turn after the window's first paint. The first
    // panel's avatar buttons (the process's first emoji text at their size) follow in turns of
    // their own, AVATARES_POR_TURNO at a time, or all with the page's entry if that comes first.
    bool montar_proximo_painel();
    static constexpr int AVATARES_POR_TURNO = 1;

    // Below this page height the header gives its height to the panels: the subtitle hides and
    // the page's margins and gaps narrow, so a room's card (members, actions, chat) stays whole
    // in the window down to the window's smallest size.
    static constexpr int ALTURA_COMPACTA = 680;
    bool compacta() const { return compacta_; }

    QLabel* selo;
    QPushButton* botao_codigo;
    QWidget* linha_abas;
    std::map<QString, QPushButton*> abas;
    QStackedWidget* pilha;
    // The stack's panels, in its order; all but the lock panel null until `montar_paineis`.
    PainelBloqueio* painel_bloqueio = nullptr;
    PainelPrimeiroAcesso* painel_primeiro_acesso = nullptr;
    PainelSalas* painel_salas = nullptr;
    PainelOnline* painel_sala = nullptr;
    PainelOnline* painel_amigos = nullptr;
    PainelOnline* painel_ranking = nullptr;
    PainelOnline* painel_perfil = nullptr;
    PainelOnline* painel_ajustes = nullptr;

protected:
    void showEvent(QShowEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

private:
    void ajustar_altura();
    void ir(const QString& aba);
    void mostrar();
    void ao_mudar(const QString& topico);
    void atualizar_selo();
    void atualizar_aba_salas();
    bool liberado() const;
    void montar_avatares_aos_poucos();

    ControleOnline* controle_;
    QString aba_ = QStringLiteral("salas");
    QButtonGroup* grupo_abas_;
    bool montado_ = false;
    QWidget* linha_subtitulo_ = nullptr;
    bool compacta_ = false;
    // The page's own top and bottom margins and gap, taken back when it is tall again.
    int topo_ = 0;
    int base_ = 0;
    int espaco_ = 0;
};

}  // namespace tavix::ui
