/*
 * Turns polled controller states into a selection that moves over the widgets of the active
 * window. A timer tick goes through sondar_sem_excecao to sondar, which compares the held inputs
 * with those of the previous poll, offers new presses to an open overlay, then moves the selection
 * and runs the button actions. The actions share one weak pointer to the selected widget, which
 * selecao_valida checks and marcar changes. For directions, A and B, an open popup gets key events
 * instead, so its own keyboard handling does the work.
 */
#include "ui_qt/controle_nav.hpp"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMetaMethod>
#include <QScrollArea>
#include <QSlider>
#include <QStyle>
#include <QVariant>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>

#include "tavix_core/paths.hpp"
#include "ui_qt/sobreposicao.hpp"
#include "ui_qt/widgets.hpp"

namespace tavix::ui {

namespace {

// sondar and mover pass directions around as text, so these must equal the names that direcoes()
// inserts.
constexpr std::array<const char*, 4> DIRECOES = {"up", "down", "left", "right"};
constexpr int MARGEM_ROLAGEM = 24;
const char* const PROPRIEDADE_FOCO = "navFoco";

int tecla_da_direcao(const std::string& d) {
    if (d == "up") return Qt::Key_Up;
    if (d == "down") return Qt::Key_Down;
    if (d == "left") return Qt::Key_Left;
    return Qt::Key_Right;
}

// A QPointer clears itself when the navigator is destroyed, so the destructor has nothing to reset
// here.
QPointer<NavegacaoControle>& ultimo() {
    static auto* p = new QPointer<NavegacaoControle>;  // never destroyed: read until the process ends
    return *p;
}

// steady_clock doesn't follow changes to the wall clock, which could otherwise put the next repeat
// far into the future.
double segundos_monotonicos() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// indexOfMethod compares text, so the signature must be in Qt's normalised form, such as
// "acionar()". A null object or an unknown method gives an invalid QMetaMethod.
QMetaMethod metodo(const QObject* o, const char* assinatura) {
    if (!o) return {};
    const int i = o->metaObject()->indexOfMethod(assinatura);
    return i < 0 ? QMetaMethod() : o->metaObject()->method(i);
}

bool invocar(QObject* o, const char* assinatura) {
    const QMetaMethod m = metodo(o, assinatura);
    return m.isValid() && m.invoke(o, Qt::DirectConnection);
}

// A painted item: it declares what A does.
bool e_pintado(const QWidget* w) { return metodo(w, "acionar()").isValid(); }

bool e_navegavel(QWidget* w) {
    if (e_pintado(w)) {
        const QMetaMethod m = metodo(w, "navegavel()");
        // The answer is written into a bool, so the declared return type is checked before the
        // call. A painted item whose navegavel() is missing or can't be called stays navigable.
        if (!m.isValid() || m.returnMetaType() != QMetaType::fromType<bool>()) return true;
        bool sim = true;
        if (!m.invoke(w, Qt::DirectConnection, Q_RETURN_ARG(bool, sim))) return true;
        return sim;
    }
    if (w->focusPolicy() == Qt::NoFocus) return false;
    if (qobject_cast<QAbstractButton*>(w) || qobject_cast<QComboBox*>(w) || qobject_cast<QSlider*>(w)) return true;
    // An editable combo box's own field belongs to the combo box, which is the candidate.
    return qobject_cast<QLineEdit*>(w) && !qobject_cast<QComboBox*>(w->parentWidget());
}

Pintavel* pintavel_selecionavel(QWidget* w) { return e_pintado(w) ? dynamic_cast<Pintavel*>(w) : nullptr; }

// Qt doesn't apply stylesheet rules again when a dynamic property changes, so the style is taken
// off and put back.
void repolir(QWidget* w) {
    w->style()->unpolish(w);
    w->style()->polish(w);
    w->update();
}

void desmarcar(QWidget* w) {
    if (Pintavel* p = pintavel_selecionavel(w)) {
        p->hover = false;
        w->update();
    }
    if (w->property(PROPRIEDADE_FOCO).toBool()) {
        w->setProperty(PROPRIEDADE_FOCO, false);
        repolir(w);
    }
}

void mostrar_selecao(QWidget* w) {
    if (Pintavel* p = pintavel_selecionavel(w)) {
        p->hover = true;
        w->update();
        return;
    }
    w->setProperty(PROPRIEDADE_FOCO, true);
    repolir(w);
    w->setFocus(Qt::OtherFocusReason);
}

// Goes depth first, so a container comes before its contents and the list follows child order. A
// hidden child, or one that is a window of its own, cuts off its whole subtree.
void juntar(QWidget* raiz, bool sem_barra, std::vector<QWidget*>& saida) {
    for (QObject* o : raiz->children()) {
        if (!o->isWidgetType()) continue;
        auto* w = static_cast<QWidget*>(o);
        if (w->isWindow() || !w->isVisible()) continue;
        if (sem_barra && w->objectName() == u"barraTitulo") continue;
        if (w->isEnabled() && e_navegavel(w)) saida.push_back(w);
        juntar(w, sem_barra, saida);
    }
}

// A widget's rectangle in screen coordinates, with inclusive right and bottom edges, and its
// centre rounded down.
struct Caixa {
    int esquerda, topo, direita, base;
    int cx, cy;
};

int metade_para_baixo(int n) { return static_cast<int>(std::floor(n / 2.0)); }

// A widget 100 wide at x = 10 gets the edges 10 and 109 and the centre 10 + floor(99 / 2) = 59.
Caixa caixa(const QWidget* w) {
    const QPoint p = w->mapToGlobal(QPoint(0, 0));
    const int l = w->width();
    const int a = w->height();
    return {p.x(), p.y(), p.x() + l - 1, p.y() + a - 1, p.x() + metade_para_baixo(l - 1),
            p.y() + metade_para_baixo(a - 1)};
}

// A container and its content overlap, so mover doesn't treat one as lying in some direction from
// the other.
bool vizinho_de_arvore(const QWidget* a, const QWidget* b) { return a->isAncestorOf(b) || b->isAncestorOf(a); }

}  // namespace

// ---- module functions ----

namespace controle_nav {

// Opposite or diagonal directions can be in the set together; sondar picks one. An axis missing
// from the state counts as centred. Negative y is up, so y = -0.6 gives "up" and y = -0.5 gives
// nothing.
std::set<std::string> direcoes(const controles::Estado& estado) {
    const auto eixo = [&](const char* nome) {
        const auto it = estado.eixos.find(nome);
        return it == estado.eixos.end() ? 0.0 : it->second;
    };
    const auto botao = [&](const char* nome) { return estado.botoes.contains(nome); };
    const double x = eixo("leftx");
    const double y = eixo("lefty");
    const double z = NavegacaoControle::ZONA_MORTA;
    std::set<std::string> d;
    if (botao("dpup") || y < -z) d.insert("up");
    if (botao("dpdown") || y > z) d.insert("down");
    if (botao("dpleft") || x < -z) d.insert("left");
    if (botao("dpright") || x > z) d.insert("right");
    return d;
}

// Posted rather than sent, so the receiver handles the keys from the event loop and not inside
// this call. The event queue owns both events.
void enviar_tecla(QWidget* alvo, int tecla) {
    if (!alvo) return;
    QCoreApplication::postEvent(alvo, new QKeyEvent(QEvent::KeyPress, tecla, Qt::NoModifier));
    QCoreApplication::postEvent(alvo, new QKeyEvent(QEvent::KeyRelease, tecla, Qt::NoModifier));
}

QWidget* dentro_do_popup(QWidget* popup) {
    QWidget* foco = QApplication::focusWidget();
    if (foco && popup && (foco == popup || popup->isAncestorOf(foco))) return foco;
    return popup;
}

}  // namespace controle_nav

// ---- the navigator ----

NavegacaoControle::NavegacaoControle(QWidget* janela, QObject* parent)
    : QObject(parent), relogio(segundos_monotonicos), janela_(janela) {
    ultimo() = this;
    timer_.setInterval(INTERVALO_MS);
    connect(&timer_, &QTimer::timeout, this, &NavegacaoControle::sondar_sem_excecao);
    connect(qApp, &QGuiApplication::applicationStateChanged, this, &NavegacaoControle::mudou_estado_da_aplicacao);
    // The signal reports changes only, so an application that is already active needs its timer
    // started here.
    if (QGuiApplication::applicationState() == Qt::ApplicationActive) timer_.start();
}

NavegacaoControle::~NavegacaoControle() = default;

NavegacaoControle* NavegacaoControle::atual() { return ultimo().data(); }

void NavegacaoControle::mudou_estado_da_aplicacao(Qt::ApplicationState estado) {
    if (estado == Qt::ApplicationActive) {
        // With both sets empty, the first poll after coming back treats whatever is held as newly
        // pressed.
        antes_.clear();
        tomadas_.clear();
        if (!timer_.isActive()) timer_.start();
        return;
    }
    timer_.stop();
    controles::encerrar();
}

void NavegacaoControle::sondar_sem_excecao() {
    static bool relatado = false;  // one line, not thirty a second
    try {
        sondar();
    } catch (const std::exception& e) {
        if (!relatado) paths::log(controles::TAG, std::string("navegação por controle: ") + e.what());
        relatado = true;
    } catch (...) {
        if (!relatado) paths::log(controles::TAG, "navegação por controle: erro desconhecido");
        relatado = true;
    }
}

// Works on press edges: `seguradas` is what is held now, `novas` what was not held at the previous
// poll. Buttons act only from `novas`, while a direction can act again when its repeat time comes.
void NavegacaoControle::sondar() {
    // The first poll starts loading the SDL library on a worker: until it is loaded the polls
    // read nothing, without holding the window (a few ticks at start-up). Once it is, a poll
    // reads, starting SDL first if the Controles page's start-up turns have not yet done so.
    if (controles::sdl_em_carga()) return;
    const std::vector<controles::Estado> lista = controles::ler_estados();
    emit estados(lista);

    std::set<std::string> seguradas;
    for (const controles::Estado& e : lista) {
        seguradas.merge(controle_nav::direcoes(e));
        // The d-pad buttons are left out because direcoes() has already turned them into direction
        // names.
        for (const std::string& b : e.botoes)
            if (!b.starts_with("dp")) seguradas.insert(b);
    }
    // After a release the poll must go on once more, so that `antes_` and `tomadas_` lose what was
    // let go.
    if (seguradas.empty() && antes_.empty()) return;

    std::set<std::string> novas;
    std::set_difference(seguradas.begin(), seguradas.end(), antes_.begin(), antes_.end(),
                        std::inserter(novas, novas.end()));
    // Stored before any handler runs: if one throws, or opens an event loop in which the timer
    // ticks, the same press isn't seen as new again.
    antes_ = seguradas;
    const double agora = relogio();
    std::erase_if(tomadas_, [&](const std::string& d) { return !seguradas.contains(d); });

    // The open overlay sees each new press first, in name order.
    if (!novas.empty()) {
        // Handling a press may delete the overlay. The QPointer then ends the loop, and the
        // presses left over go to the actions below.
        QPointer<Sobreposicao> sobre = aberta(janela_);
        for (auto it = novas.begin(); it != novas.end() && sobre;) {
            if (sobre->ao_botao_controle(QString::fromStdString(*it))) {
                // Only directions need this mark, since they repeat while held; for a button,
                // removal from `novas` is enough.
                if (std::find(DIRECOES.begin(), DIRECOES.end(), *it) != DIRECOES.end()) tomadas_.insert(*it);
                it = novas.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Up wins a diagonal, then down; a direction the overlay took moves nothing while held.
    std::string direcao;
    for (const char* d : DIRECOES) {
        if (seguradas.contains(d)) {
            direcao = d;
            break;
        }
    }
    if (!direcao.empty() && !tomadas_.contains(direcao)) {
        if (novas.contains(direcao)) {
            // A direction pressed at t = 10.00 moves at once, then at the first poll from 10.38
            // on, and after that at least 0.11 s apart.
            repete_em_ = agora + ATRASO_REPETICAO;
            mover(direcao);
        } else if (agora >= repete_em_) {
            // Counted from this poll and not from the planned time, so a stall is followed by one
            // move instead of a burst.
            repete_em_ = agora + PASSO_REPETICAO;
            mover(direcao);
        }
    }

    if (novas.contains("a")) ativar();
    if (novas.contains("b")) voltar();
    if (novas.contains("x")) menu();
    if (novas.contains("leftshoulder")) trocar_secao(-1);
    if (novas.contains("rightshoulder")) trocar_secao(+1);
}

QWidget* NavegacaoControle::botao_da_secao_atual() const {
    const QMetaMethod m = metodo(janela_, "botao_da_secao_atual()");
    if (!m.isValid()) return nullptr;
    const QMetaType tipo = m.returnMetaType();
    if (!(tipo.flags() & QMetaType::PointerToQObject)) return nullptr;
    // The variant provides storage of the exact type the method returns, which the call fills
    // through data().
    QVariant resposta(tipo);
    if (!m.invoke(janela_, Qt::DirectConnection, QGenericReturnArgument(m.typeName(), resposta.data())))
        return nullptr;
    return qobject_cast<QWidget*>(resposta.value<QObject*>());
}

// Does nothing while an overlay is open. Otherwise the remembered widget is used up even if it is
// hidden, so it can't come back at some later time.
QWidget* NavegacaoControle::restaurar_antes_do_modal() {
    if (aberta(janela_)) return nullptr;
    QWidget* w = antes_do_modal.data();
    antes_do_modal = nullptr;
    if (!w || !w->isVisible()) return nullptr;
    marcar(w);
    return w;
}

QWidget* NavegacaoControle::selecao_valida() {
    QWidget* s = alvo.data();
    if (!s) {
        alvo = nullptr;
        return restaurar_antes_do_modal();
    }
    // A selection behind the overlay is reported as null but kept in `alvo`, so that marcar can
    // still save it when the first item inside is selected.
    if (Sobreposicao* sobre = aberta(janela_); sobre && !sobre->isAncestorOf(s)) return nullptr;
    if (s->isVisible() && s->window() == QApplication::activeWindow()) return s;
    desmarcar(s);  // hidden or in another window: no ring left behind for when it comes back
    alvo = nullptr;
    return restaurar_antes_do_modal();
}

// Starts from the active window and not from `janela_`, so a dialog in front can be navigated. An
// open overlay limits the list to its own contents.
std::vector<QWidget*> NavegacaoControle::candidatos() const {
    std::vector<QWidget*> saida;
    QWidget* ativa = QApplication::activeWindow();
    if (!ativa) return saida;
    if (Sobreposicao* sobre = aberta(ativa))
        juntar(sobre, false, saida);
    else
        juntar(ativa, true, saida);
    return saida;
}

void NavegacaoControle::marcar(QWidget* novo) {
    QWidget* velho = alvo.data();
    // Saved only on the step from outside the overlay to inside; moves within it leave the saved
    // widget alone.
    if (Sobreposicao* sobre = aberta(janela_);
        sobre && novo && velho && sobre->isAncestorOf(novo) && !sobre->isAncestorOf(velho))
        antes_do_modal = velho;
    if (velho && velho != novo) desmarcar(velho);
    alvo = novo;
    if (!novo) return;
    mostrar_selecao(novo);
    // Only the nearest scroll area is considered, and it scrolls only if the widget lies in its
    // content.
    for (QWidget* p = novo->parentWidget(); p; p = p->parentWidget()) {
        if (auto* area = qobject_cast<QScrollArea*>(p)) {
            if (area->widget() && area->widget()->isAncestorOf(novo))
                area->ensureWidgetVisible(novo, MARGEM_ROLAGEM, MARGEM_ROLAGEM);
            break;
        }
    }
}

// Tries an open popup first, then a focused selection that uses the arrows itself, then the search
// for the nearest candidate. With nothing selected, the press only places the selection, whatever
// its direction.
void NavegacaoControle::mover(const std::string& direcao) {
    const int tecla = tecla_da_direcao(direcao);
    if (QWidget* popup = QApplication::activePopupWidget()) {
        controle_nav::enviar_tecla(controle_nav::dentro_do_popup(popup), tecla);
        return;
    }
    QWidget* sel = selecao_valida();
    // A spin box's own text field hands the focus on to the spin box: the selection has the
    // focus when the focus widget is it or the widget it passes the focus to.
    QWidget* foco = QApplication::focusWidget();
    if (sel && foco && (foco == sel || foco == sel->focusProxy())) {
        const bool vertical = direcao == "up" || direcao == "down";
        // Lists take up and down, spin boxes and sliders take left and right. The other axis still
        // moves the selection, so the player can leave the widget.
        const bool por_dentro =
            vertical ? qobject_cast<QAbstractItemView*>(foco) != nullptr
                     : (qobject_cast<QAbstractSpinBox*>(foco) || qobject_cast<QSlider*>(foco) ||
                        qobject_cast<QAbstractSpinBox*>(foco->parentWidget()));
        if (por_dentro) {
            controle_nav::enviar_tecla(foco, tecla);
            return;
        }
    }

    const std::vector<QWidget*> lista = candidatos();
    if (lista.empty()) return;
    Sobreposicao* sobre = aberta(janela_);
    if (sobre && sel && !sobre->isAncestorOf(sel)) sel = nullptr;

    if (!sel) {
        QWidget* inicio = nullptr;
        if (sobre) {
            for (QWidget* c : lista) {
                if (c->objectName() == u"primario" && c->isEnabled()) {
                    inicio = c;
                    break;
                }
            }
        } else {
            inicio = botao_da_secao_atual();
        }
        // The preferred start may be missing from the list, for instance when its window isn't the
        // active one; the first candidate then serves.
        if (!inicio || std::find(lista.begin(), lista.end(), inicio) == lista.end()) inicio = lista.front();
        marcar(inicio);
        return;
    }

    const Caixa a = caixa(sel);
    QWidget* melhor = nullptr;
    double melhor_nota = std::numeric_limits<double>::infinity();
    for (QWidget* c : lista) {
        if (c == sel || vizinho_de_arvore(c, sel)) continue;
        const Caixa r = caixa(c);
        double ao_longo = 0;
        double de_lado = 0;
        if (direcao == "left" || direcao == "right") {
            ao_longo = direcao == "right" ? r.cx - a.cx : a.cx - r.cx;
            const bool cruzam = r.topo < a.base && r.base > a.topo;
            de_lado = cruzam ? 0 : std::abs(r.cy - a.cy);
        } else {
            ao_longo = direcao == "down" ? r.cy - a.cy : a.cy - r.cy;
            const bool cruzam = r.esquerda < a.direita && r.direita > a.esquerda;
            de_lado = cruzam ? 0 : std::abs(r.cx - a.cx);
        }
        // Drops whatever lies behind, and also centres at most 4 px ahead, which count as aligned.
        if (ao_longo <= 4) continue;
        // The sideways gap weighs 2.5 times and is 0 when the two overlap across the direction.
        // Pressing right, an item 200 px ahead in the same row scores 200 and beats one 100 px
        // ahead in a row 60 px lower, which scores 100 + 150 = 250.
        const double nota = ao_longo + 2.5 * de_lado;
        // On a tie the earlier candidate in tree order stays.
        if (nota < melhor_nota) {
            melhor_nota = nota;
            melhor = c;
        }
    }
    if (melhor) marcar(melhor);
}

// Painted items are tested first, so one that is also a standard widget type still runs its own
// acionar().
void NavegacaoControle::ativar() {
    if (QWidget* popup = QApplication::activePopupWidget()) {
        controle_nav::enviar_tecla(controle_nav::dentro_do_popup(popup), Qt::Key_Return);
        return;
    }
    QWidget* sel = selecao_valida();
    if (!sel) {
        // The direction has no effect here: without a selection, mover only places one.
        mover("down");
        return;
    }
    if (e_pintado(sel)) {
        invocar(sel, "acionar()");
    } else if (auto* combo = qobject_cast<QComboBox*>(sel)) {
        combo->showPopup();
    } else if (auto* b = qobject_cast<QAbstractButton*>(sel)) {
        // The button shows as pressed now and the click follows from the event loop, outside this
        // poll.
        b->animateClick();
    } else if (qobject_cast<QLineEdit*>(sel)) {
        sel->setFocus(Qt::OtherFocusReason);
    } else {
        controle_nav::enviar_tecla(sel, Qt::Key_Return);
    }
}

// Each press closes one layer at most: the popup, else the modal dialog, else the overlay.
void NavegacaoControle::voltar() {
    if (QWidget* popup = QApplication::activePopupWidget()) {
        controle_nav::enviar_tecla(controle_nav::dentro_do_popup(popup), Qt::Key_Escape);
        return;
    }
    if (QWidget* modal = QApplication::activeModalWidget()) {
        controle_nav::enviar_tecla(modal, Qt::Key_Escape);
        return;
    }
    if (Sobreposicao* sobre = aberta(janela_)) {
        // Cleared before closing, so that the next selecao_valida finds no selection and restores
        // `antes_do_modal`.
        if (alvo && sobre->isAncestorOf(alvo)) marcar(nullptr);
        sobre->fechar();
        return;
    }
    if (QWidget* item = botao_da_secao_atual()) marcar(item);
}

void NavegacaoControle::menu() {
    if (QWidget* sel = selecao_valida()) invocar(sel, "menu_por_controle()");
}

void NavegacaoControle::trocar_secao(int passo) {
    if (QApplication::activePopupWidget() || QApplication::activeModalWidget() || aberta(janela_)) return;
    // The change of section may hide or delete the selected widget, so the mark goes first.
    marcar(nullptr);
    if (janela_) QMetaObject::invokeMethod(janela_.data(), "secao_vizinha", Qt::DirectConnection, Q_ARG(int, passo));
    if (QWidget* item = botao_da_secao_atual()) marcar(item);
}

}  // namespace tavix::ui
