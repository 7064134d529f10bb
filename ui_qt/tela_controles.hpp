#pragma once
// The controllers page and the controller pieces other screens reuse.
//
// - `ROTULOS` and `tecla`: the text printed on each button position by controller family, and
//   the keycap label that shows it (read by the controller legend and the connect overlay).
// - `DesenhoControle`: a controller painted in a 100 x 62 design space that lights up with a
//   live state; its `opacidade` is a Qt property, so overlays can animate it.
// - `ChipControle`: one connected controller in the page's strip, navigable by the controller.
// - `TelaControles`: the page `controles`. It never polls: it follows the navigation's
//   `estados` signal (about 30 a second, only while the launcher is the active application),
//   and lists the controllers (`controles::listar`) only when it rebuilds: on entry, after a
//   mapping is saved, and when the set of connected devices changes. Recognised controllers
//   are handed to `controles::garantir_es_input` on every rebuild.
// - `DialogoMapear`: the button-mapping overlay. It captures one raw input per step through
//   `mapeamento::Captura` on a 30 ms timer, consumes every controller press while it captures
//   (so the B it asks for cannot close it) and saves through `mapeamento::salvar`.
// - `DialogoConectarControle` and `Girando`: the wait for a controller before play or a
//   download, and its spinner.
//
// GUI thread only. Nothing here raises: core failures become messages or neutral states.
#include <QLabel>
#include <QMetaObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tavix_core/controles.hpp"
#include "tavix_core/mapeamento.hpp"
#include "ui_qt/janela.hpp"
#include "ui_qt/sobreposicao.hpp"
#include "ui_qt/widgets.hpp"

class QHBoxLayout;
class QProgressBar;
class QPropertyAnimation;
class QPushButton;
class QVBoxLayout;

namespace tavix::ui {

class NavegacaoControle;

// Labels by family ("xbox", "playstation", "nintendo"), then by position ("a", "b", "x", "y",
// "lb", "rb", "lt", "rt"); UTF-8.
extern const std::map<std::string, std::map<std::string, std::string>> ROTULOS;
// The label table of a family; any family missing from ROTULOS ("generico") reads as "xbox".
const std::map<std::string, std::string>& rotulos_da_familia(const std::string& familia);
// The label of one position for a family; empty when the table has none.
QString rotulo_do_botao(const std::string& familia, const std::string& posicao);
// The START keycap of a family: "+" for "nintendo", "START" otherwise.
QString rotulo_start(const std::string& familia);
// Colour of a pressed face button by family and position ("#RRGGBB"); TEXTO_2 when none.
QString cor_do_botao(const std::string& familia, const std::string& posicao);

// A keycap: a centred plain-text label named "tecla", at least 26 px wide.
QLabel* tecla(const QString& texto);

// ---- the painted controller ----

class DesenhoControle : public QWidget {
    Q_OBJECT
    Q_PROPERTY(double opacidade READ opacidade WRITE definir_opacidade)
public:
    explicit DesenhoControle(QWidget* parent = nullptr);

    // With a state: takes its family, pressed buttons and axes, and becomes active. Without:
    // clears presses and axes, becomes inactive, and takes `familia` only when one is given.
    // Repaints only when the picture changes: the pages hand it the navigation's states 30
    // times a second, mostly the same ones.
    void definir(const controles::Estado* estado, const std::optional<std::string>& familia = std::nullopt);

    double opacidade() const { return opacidade_; }
    // Repaints when the value changes (an animation of `opacidade` repaints at each step).
    void definir_opacidade(double valor);

    const std::string& familia() const { return familia_; }
    const std::set<std::string>& pressionados() const { return botoes_; }
    const std::map<std::string, double>& eixos() const { return eixos_; }
    bool ativo() const { return ativo_; }

    // The design space's scale and origin for the current size (design units to pixels).
    double escala() const;
    QPointF origem() const;

    static constexpr double LARGURA_DESENHO = 100.0;
    static constexpr double ALTURA_DESENHO = 62.0;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    // What one paint shows: the family, the pressed buttons, the active outline, the opacity,
    // and the axes as the picture shows them (trigger bars and stick caps in sixteenths of a
    // device pixel, and the thresholds that change a colour). Two equal values paint the same.
    struct Desenhado {
        std::string familia;
        std::set<std::string> botoes;
        bool ativo = false;
        double opacidade = 1.0;
        std::array<long, 2> barras{};          // lefttrigger, righttrigger; 0 without a bar
        std::array<bool, 2> rotulos_claros{};  // trigger labels in TEXTO
        std::array<long, 4> chapeus{};         // leftx, lefty, rightx, righty: the caps' offsets
        std::array<bool, 2> movidos{};         // left, right stick beyond the dead zone
        bool operator==(const Desenhado&) const = default;
    };
    Desenhado desenhado() const;
    // Schedules a paint when what would be painted now differs from the last paint.
    void repintar_se_mudou();

    std::string familia_ = "xbox";
    std::set<std::string> botoes_;
    std::map<std::string, double> eixos_;
    bool ativo_ = false;
    double opacidade_ = 1.0;
    std::optional<Desenhado> pintado_;  // what the last paint showed; none before the first
};

// ---- one controller in the page's strip ----

class ChipControle : public QWidget, public Pintavel {
    Q_OBJECT
public:
    ChipControle(const controles::Controle& controle, std::function<void(std::int32_t)> ao_escolher,
                 QWidget* parent = nullptr);

    // What the controller's A does: chooses this controller.
    Q_INVOKABLE void acionar();

    const controles::Controle& controle() const { return controle_; }
    bool selecionado() const { return selecionado_; }
    void definir_selecionado(bool sim);
    // The second line: "{family label}  •  Pronto para jogar" or "…  •  Precisa mapear".
    QString linha() const;
    QSize sizeHint() const override { return {260, 58}; }

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* e) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

private:
    controles::Controle controle_;
    std::function<void(std::int32_t)> ao_escolher_;
    bool selecionado_ = false;
};

// ---- the page ----

class TelaControles : public Pagina {
    Q_OBJECT
public:
    // `abrir_menu_roleta`: the TV-menu action, given on Windows only; kept, used by no control.
    explicit TelaControles(std::function<void()> abrir_menu_roleta = {}, QWidget* parent = nullptr);

    // Follows the navigation's states from now on (once, right after the navigation exists).
    void conectar(NavegacaoControle* navegacao);
    void ao_entrar() override { reconstruir(); }
    // Lists the controllers when that has not been done yet (a page made under
    // `ConstrucaoAdiada` lists on its first show or entry, or when the start-up asks here).
    // While the SDL library is still loading on its worker, the listing waits for it on a
    // later turn instead of blocking this one.
    void montar();
    bool listada() const { return listada_; }

    // Lists the controllers again and rebuilds the strip, the choice and the card.
    void reconstruir();
    // Chooses a controller by instance id; the one already chosen changes nothing.
    void escolher(std::int32_t instancia);
    // Opens the mapping dialog for the chosen controller; nothing without one.
    void abrir_mapeamento();
    // One emission of the navigation's states.
    void ao_estados(const std::vector<controles::Estado>& lista);

    const std::vector<controles::Controle>& lista() const { return controles_; }
    std::optional<std::int32_t> escolhido() const { return escolhido_; }
    // Whether the page was given the TV-menu action (Windows builds only).
    bool com_menu_roleta() const { return static_cast<bool>(abrir_menu_roleta_); }
    const std::vector<ChipControle*>& chips() const { return chips_; }

    QWidget* faixa;
    QHBoxLayout* faixa_layout;
    QLabel* nota;
    DesenhoControle* desenho;
    QLabel* dica;
    Cartao* cartao;
    QLabel* mensagem;
    QPushButton* botao_mapear;
    QLabel* tecnico;

protected:
    void showEvent(QShowEvent* e) override;

private:
    void atualizar_escolha();
    const controles::Controle* controle_escolhido() const;
    bool listada_ = false;
    QTimer* espera_carga_ = nullptr;  // polls the library's load for a deferred listing

    std::function<void()> abrir_menu_roleta_;
    std::vector<controles::Controle> controles_;
    std::vector<ChipControle*> chips_;
    std::optional<std::int32_t> escolhido_;
    std::set<std::int32_t> listados_;
};

// ---- the mapping dialog ----

class DialogoMapear : public Sobreposicao {
    Q_OBJECT
public:
    static constexpr int INTERVALO_MS = 30;
    // Consecutive failed reads after which the dialog asks whether the controller is there.
    static constexpr int FALHAS_AVISO = 30;

    DialogoMapear(QWidget* pai, const controles::Controle& controle, std::function<void()> ao_salvar);

    // While a step is being captured every new press is taken here; afterwards the overlay's
    // own behaviour applies.
    bool ao_botao_controle(const QString& botao) override;

    // One reading of the capture for a step's kind. Replaceable (tests make it fail); an
    // exception counts as a failed read.
    std::function<std::optional<mapeamento::Entrada>(const std::string& tipo)> leitura;

    // One timer tick (the 30 ms timer calls it).
    void ler_uma_vez();
    void nao_tenho();
    void voltar_passo();
    void salvar();

    int passo() const { return passo_; }
    const mapeamento::Mapa& mapa() const { return mapa_; }
    const controles::Controle& controle() const { return controle_; }
    bool capturando() const { return passo_ < static_cast<int>(mapeamento::PASSOS.size()); }
    bool lendo() const { return timer_.isActive(); }
    int falhas() const { return falhas_; }

    QLabel* contador;
    QLabel* prompt;
    QProgressBar* barra;
    QLabel* retorno;
    QPushButton* btn_cancelar;
    QPushButton* btn_voltar;
    QPushButton* btn_nao_tenho;
    QPushButton* btn_salvar;

private:
    void mostrar_passo();
    void avancar();
    void mudou_estado_da_aplicacao(Qt::ApplicationState estado);
    bool reencontrar_controle();

    controles::Controle controle_;
    std::function<void()> ao_salvar_;
    mapeamento::Mapa mapa_;
    int passo_ = 0;
    std::optional<mapeamento::Captura> captura_;
    int falhas_ = 0;
    // Set when the launcher comes back to the front: SDL may have started again with new
    // instance ids, so the device is looked up by GUID and name before reading.
    bool procurar_ = false;
    int espera_procura_ = 0;
    int calibrar_em_ = 0;  // ticks before the capture of a device found again is calibrated
    QTimer timer_;
};

// ---- the connect-the-controller overlay ----

// A square spinner: a 270-degree arc turning clockwise at 500 degrees per second.
class Girando : public QWidget {
    Q_OBJECT
public:
    explicit Girando(const QColor& cor, int tam = 14, QWidget* parent = nullptr);
    int angulo() const { return angulo_; }
    QTimer* timer() { return &timer_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QColor cor_;
    int angulo_ = 0;
    QTimer timer_;
};

class DialogoConectarControle : public Sobreposicao {
    Q_OBJECT
public:
    static constexpr double ESPERA_APOS_CONECTAR = 0.4;  // s before START or A continues
    static constexpr double OPACIDADE_ESPERANDO = 0.35;

    // `pai`: any widget of the launcher window; `nome_jogo` and `sub`: the header's title and
    // subtitle; `ao_jogar`: the continuation, run at most once; `verbo`: "jogar" or "baixar"
    // (anything else reads as "jogar"). The caller then calls `abrir`.
    DialogoConectarControle(QWidget* pai, const QString& nome_jogo, const QString& sub,
                            std::function<void()> ao_jogar, const QString& verbo = QStringLiteral("jogar"));

    // START and A are always taken; they continue only when connected for 0.4 s or more.
    bool ao_botao_controle(const QString& botao) override;
    // One list of controller states (the first one decides).
    void aplicar_estados(const std::vector<controles::Estado>& lista);
    // Takes the callback, closes, then runs it (primary button, without-controller button,
    // START or A).
    void continuar();

    std::optional<bool> conectado() const { return conectado_; }
    const std::string& familia() const { return familia_; }
    bool baixar() const { return baixar_; }

    QLabel* selo;
    Girando* girando;
    QLabel* marca_ok;
    QLabel* texto_selo;
    DesenhoControle* desenho;
    QLabel* titulo_linha;
    QLabel* explicacao;
    QWidget* dicas;
    QLabel* tecla_start;
    QLabel* tecla_confirmar;
    QLabel* tecla_voltar;
    QLabel* texto_para;
    QPushButton* btn_cancelar;
    QPushButton* btn_sem_controle;
    QPushButton* btn_principal;

private:
    void definir_conectado(bool sim, const std::optional<std::string>& familia);
    void desligar();

    std::function<void()> ao_jogar_;
    std::optional<bool> conectado_;
    std::string familia_ = "xbox";
    double conectado_em_ = 0.0;
    bool baixar_ = false;
    QPointer<QPropertyAnimation> animacao_;
    QMetaObject::Connection ligacao_;
};

namespace detail {
// The prompt of a mapping step in the player's language ("o botão de BAIXO ..."), by its
// target; a target without a text of its own shows the step's prompt as it stands.
QString prompt_do_passo(const mapeamento::Passo& passo);
// The application's controller navigation, looked up at call time; null before it exists.
NavegacaoControle* navegacao();
// Monotonic seconds read by the connect overlay; replaceable before an overlay is made.
std::function<double()>& relogio_conectar();
}  // namespace detail

}  // namespace tavix::ui
