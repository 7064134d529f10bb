// qpa: offscreen
#include <gtest/gtest.h>

#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QEnterEvent>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "ui_qt/theme/icones.hpp"
#include "ui_qt/widgets.hpp"

namespace {

namespace ui = tavix::ui;

// Builds button options inside a call expression: f receives a default OpcoesBotao and changes
// only the fields the test cares about.
template <class F>
ui::OpcoesBotao com(F&& f) {
    ui::OpcoesBotao o;
    f(o);
    return o;
}

ui::icones::OpcoesIcone opcoes_icone(int tam, const char* ativa, int folga) {
    ui::icones::OpcoesIcone o;
    o.tam = tam;
    o.cor_ativa = QString::fromLatin1(ativa);
    o.folga = folga;
    return o;
}

// Renders the icon at the button's own iconSize, gap included, so two icons can be compared pixel
// by pixel. Expected images must be asked for at that same size, 22 x 16 for a button with text.
QImage icone_de(const QAbstractButton* b, QIcon::Mode modo = QIcon::Normal) {
    return b->icon().pixmap(b->iconSize(), modo, QIcon::Off).toImage();
}

TEST(Botoes, GlifoInicialViraIcone) {
    QPushButton* a = ui::botao(QStringLiteral("⬇  Baixar e jogar"));
    EXPECT_EQ(a->text(), QStringLiteral("Baixar e jogar"));
    EXPECT_EQ(a->iconSize(), QSize(16 + 6, 16)) << "6 px gap after the icon";
    // The default kind draws in #D4D4D8 and uses white as the active colour; the 6 is the same gap
    // that widens the icon from 16 to 22.
    EXPECT_EQ(icone_de(a), ui::icones::icone(QStringLiteral("download"), QStringLiteral("#D4D4D8"),
                                             opcoes_icone(16, "#FFFFFF", 6))
                               .pixmap(QSize(22, 16)).toImage());

    // Outside the Basic Multilingual Plane, with the emoji variation selector.
    QPushButton* s = ui::botao(QString::fromUtf8("\U0001F4BE\uFE0F Salvar"));
    // The symbol takes two UTF-16 units and the variation selector a third; all three and the
    // space must go, or the label would start with a broken character.
    EXPECT_EQ(s->text(), QStringLiteral("Salvar"));
    EXPECT_FALSE(s->icon().isNull());

    // A symbol with no label after it stays as the text, since removing it would leave the button
    // empty.
    QPushButton* x = ui::botao(QStringLiteral("✕"));
    EXPECT_EQ(x->text(), QStringLiteral("✕"));
    EXPECT_TRUE(x->icon().isNull());

    QPushButton* z = ui::botao(QStringLiteral("★ Favoritos"));
    EXPECT_EQ(z->text(), QStringLiteral("★ Favoritos")) << "not in the table: text unchanged";
    EXPECT_TRUE(z->icon().isNull());

    // An explicit icon wins, and the glyph still goes.
    QPushButton* e = ui::botao(QStringLiteral("▶ Jogar"), com([](ui::OpcoesBotao& o) { o.icone = QStringLiteral("save"); }));
    EXPECT_EQ(e->text(), QStringLiteral("Jogar"));
    EXPECT_EQ(icone_de(e), ui::icones::icone(QStringLiteral("save"), QStringLiteral("#D4D4D8"),
                                             opcoes_icone(16, "#FFFFFF", 6))
                               .pixmap(QSize(22, 16)).toImage());
    // These buttons were created without a parent, so the test frees them itself.
    for (QPushButton* b : {a, s, x, z, e}) delete b;
}

TEST(Botoes, TiposNomesECores) {
    QPushButton* d = ui::botao(QStringLiteral("Excluir"), com([](ui::OpcoesBotao& o) { o.tipo = QStringLiteral("destrutivo"); }));
    // The kind goes both into the object name and into the "tipo" property; the plain button below
    // shows that the default kind sets only the property.
    EXPECT_EQ(d->objectName(), QStringLiteral("destrutivo"));
    EXPECT_EQ(d->property("tipo").toString(), QStringLiteral("destrutivo"));
    ui::aplicar_icone(d, QStringLiteral("lixeira"), QStringLiteral("destrutivo"));
    const QImage branco = icone_de(d);
    // Guards the loop against passing on a blank image: at least one opaque pixel must have been
    // compared.
    bool achou = false;
    for (int y = 0; y < branco.height(); ++y)
        for (int x = 0; x < branco.width(); ++x)
            if (qAlpha(branco.pixel(x, y)) == 255) {
                // Only fully opaque pixels are checked, because the soft edges of the drawing are
                // partly transparent.
                EXPECT_EQ(QColor(branco.pixel(x, y)).rgb(), QColor(Qt::white).rgb());
                achou = true;
            }
    EXPECT_TRUE(achou);

    QPushButton* v = ui::botao(QStringLiteral("Voltar"));
    EXPECT_TRUE(v->objectName().isEmpty());
    EXPECT_EQ(v->property("tipo").toString(), QStringLiteral("secundario"));
    EXPECT_EQ(v->cursor().shape(), Qt::PointingHandCursor);

    // The primario flag alone gives the kind's object name, and largura becomes a minimum width,
    // so a longer label can still widen the button.
    QPushButton* p = ui::botao(QStringLiteral("Jogar"), com([](ui::OpcoesBotao& o) {
        o.primario = true;
        o.largura = 200;
    }));
    EXPECT_EQ(p->objectName(), QStringLiteral("primario"));
    EXPECT_EQ(p->minimumWidth(), 200);

    int cliques = 0;
    QPushButton* c = ui::botao(QStringLiteral("Ok"), com([&](ui::OpcoesBotao& o) { o.ao_clicar = [&] { ++cliques; }; }));
    c->click();
    EXPECT_EQ(cliques, 1);

    // A text change keeps the kind's colours; a button without text has no gap.
    ui::definir_texto(d, QStringLiteral("↻ Tentar de novo"));
    // definir_texto treats a leading glyph as the factory does: it is cut from the label.
    EXPECT_EQ(d->text(), QStringLiteral("Tentar de novo"));
    QPushButton* vazio = ui::botao(QString());
    ui::aplicar_icone(vazio, QStringLiteral("x"));
    // Without text there is nothing to keep apart, so the icon stays 16 wide instead of 22.
    EXPECT_EQ(vazio->iconSize(), QSize(16, 16));
    // An empty icon name removes the icon, unlike a new text without a glyph, which leaves it
    // alone.
    ui::aplicar_icone(vazio, QString());
    EXPECT_TRUE(vazio->icon().isNull());
    ui::definir_texto(d, QStringLiteral("Sem glifo"));
    EXPECT_FALSE(d->icon().isNull()) << "the current icon stays";

    // The button shows no text, so its tip doubles as the accessible name that screen readers
    // announce.
    QPushButton* bi = ui::botao_icone(QStringLiteral("config"), QStringLiteral("Configurações"));
    EXPECT_EQ(bi->objectName(), QStringLiteral("botaoIcone"));
    EXPECT_EQ(bi->toolTip(), QStringLiteral("Configurações"));
    EXPECT_EQ(bi->accessibleName(), QStringLiteral("Configurações"));
    EXPECT_EQ(bi->iconSize(), QSize(18, 18));
    QPushButton* ch = ui::chip(QStringLiteral("PS2"), true);
    EXPECT_TRUE(ch->isCheckable());
    EXPECT_TRUE(ch->isChecked());
    EXPECT_EQ(ch->objectName(), QStringLiteral("chip"));
    QLineEdit* busca = ui::campo_busca();
    EXPECT_EQ(busca->placeholderText(), QStringLiteral("Buscar"));
    EXPECT_TRUE(busca->isClearButtonEnabled());
    EXPECT_FALSE(busca->actions().isEmpty());
    // The list type is written out because the pointers have different classes and could not be
    // deduced to a common one.
    for (QWidget* w : std::initializer_list<QWidget*>{d, v, p, c, vazio, bi, ch, busca}) delete w;
}

TEST(Fabricas, FraseCartaoSecaoLinhaEBarra) {
    // Only all-capital text longer than 3 characters is turned into sentence case: BIOS has 4 and
    // becomes Bios, USB has 3 and stays. Mixed case, digits and empty text pass through, and
    // accented capitals are lowered like the others.
    const std::pair<const char*, const char*> frases[] = {
        {"BIOS", "Bios"}, {"USB", "USB"}, {"Jogos", "Jogos"}, {"1234 - 56", "1234 - 56"},
        {"DOWNLOAD E INSTALAÇÃO", "Download e instalação"}, {"ÉPICO", "Épico"}, {"", ""},
    };
    // The UTF-8 conversion on both sides matters for the accented cases. The emoji string checked
    // after the loop is 5 UTF-16 units long, so a limit based on QString::size() would wrongly
    // lower its final A.
    for (const auto& [de, para] : frases) EXPECT_EQ(ui::frase(QString::fromUtf8(de)), QString::fromUtf8(para)) << de;
    // Longer than 3 counts code points: two emoji and a letter are 3, so unchanged.
    EXPECT_EQ(ui::frase(QString::fromUtf8("\U0001F3C6\U0001F3C6A")), QString::fromUtf8("\U0001F3C6\U0001F3C6A"));

    // The first flag is the highlight and the last the large size. With both set the highlight
    // decides the object name, while the size still gives margins of 24 instead of 16.
    ui::Cartao grande(true, nullptr, true);
    EXPECT_EQ(grande.objectName(), QStringLiteral("cartaoDestaque"));
    EXPECT_EQ(grande.col->contentsMargins(), QMargins(24, 24, 24, 24));
    ui::Cartao simples;
    EXPECT_EQ(simples.objectName(), QStringLiteral("cartao"));
    EXPECT_EQ(simples.col->contentsMargins(), QMargins(16, 16, 16, 16));
    EXPECT_EQ(simples.col->spacing(), 12);
    EXPECT_EQ(ui::Cartao(false, nullptr, true).objectName(), QStringLiteral("cartaoGrande"));

    // The section has no parent, so the unique_ptr owns it along with its labels. The title passes
    // through frase, which is why BIOS is expected as Bios.
    std::unique_ptr<QWidget> s(ui::secao(QStringLiteral("BIOS"), QStringLiteral("Arquivos do sistema")));
    auto* v = qobject_cast<QVBoxLayout*>(s->layout());
    ASSERT_TRUE(v);
    EXPECT_EQ(v->contentsMargins(), QMargins(0, 24, 0, 8));
    EXPECT_EQ(v->spacing(), 6);
    // findChildren lists direct children in the order they were added, so the title comes before
    // the supporting text.
    const auto rotulos = s->findChildren<QLabel*>();
    ASSERT_EQ(rotulos.size(), 2);
    EXPECT_EQ(rotulos[0]->objectName(), QStringLiteral("secao"));
    EXPECT_EQ(rotulos[0]->text(), QStringLiteral("Bios"));
    EXPECT_EQ(rotulos[1]->objectName(), QStringLiteral("apoio"));
    // The section ends with a separator line, and the item just before it is a spacer 8 pixels
    // high; both are found by counting back from the end, whatever comes first.
    EXPECT_EQ(v->itemAt(v->count() - 1)->widget()->objectName(), QStringLiteral("separador"));
    EXPECT_EQ(v->itemAt(v->count() - 2)->spacerItem()->sizeHint().height(), 8);
    std::unique_ptr<QWidget> sem(ui::secao(QStringLiteral("Geral")));
    EXPECT_EQ(sem->findChildren<QLabel*>().size(), 1);

    auto* a = new QLabel(QStringLiteral("a"));
    auto* b = new QLabel(QStringLiteral("b"));
    // The 12 is the spacing and the 2 is the position of the entry that stretches. The null entry
    // counts as a position, so 2 means b and not a third widget. The layout makes both labels
    // children of the row, which frees them.
    std::unique_ptr<QWidget> l(ui::linha({a, nullptr, b}, 12, 2));
    auto* h = qobject_cast<QBoxLayout*>(l->layout());
    ASSERT_EQ(h->count(), 3);
    EXPECT_EQ(h->spacing(), 12);
    EXPECT_EQ(h->contentsMargins(), QMargins());
    EXPECT_EQ(h->stretch(0), 0);
    EXPECT_EQ(h->stretch(1), 1) << "an empty entry is a stretch";
    EXPECT_EQ(h->stretch(2), 1) << "position 2 stretches";

    std::unique_ptr<QProgressBar> barra(ui::barra_progresso());
    // Equal minimum and maximum heights pin the bar at 4 pixels.
    EXPECT_EQ(barra->maximumHeight(), 4);
    EXPECT_EQ(barra->minimumHeight(), 4);
    EXPECT_FALSE(barra->isTextVisible());
    EXPECT_EQ(barra->value(), 0);
    EXPECT_EQ(barra->maximum(), 100);
}

TEST(Fabricas, RotulosMostramTextoPuro) {
    const QString marcado = QStringLiteral("<b>Jogo</b>");
    std::unique_ptr<QLabel> r(ui::rotulo(marcado));
    // QLabel guesses the format by default and would show this string as bold rich text; names
    // that come from data must appear as written, tags included.
    EXPECT_EQ(r->textFormat(), Qt::PlainText);
    ui::LinhaConfig linha(marcado, QStringLiteral("<i>x</i>"));
    EXPECT_EQ(linha.rotulo->textFormat(), Qt::PlainText);
    EXPECT_EQ(linha.descricao->textFormat(), Qt::PlainText);
    ui::GradeChaveValor grade({{marcado, marcado}});
    // The same marked-up string is both key and value, so one loop covers the two kinds of label.
    for (QLabel* l : grade.findChildren<QLabel*>()) EXPECT_EQ(l->textFormat(), Qt::PlainText);
    ui::EstadoVazio vazio(QStringLiteral("jogos"), marcado, marcado);
    EXPECT_EQ(vazio.titulo_rotulo->textFormat(), Qt::PlainText);
    EXPECT_EQ(vazio.texto_rotulo->textFormat(), Qt::PlainText);
}

// The smallest widget that carries the hover state of Pintavel; it paints nothing of its own.
class Pintado : public QWidget, public ui::Pintavel {};

TEST(Hover, UmaAnimacaoEVoltaDoMeio) {
    Pintado w;
    ui::Hover h(&w);
    // Counts state changes of the animation. Going from stopped to running is one; a restart by
    // the second ir(true) would add more.
    QSignalSpy inicios(h.animacao(), &QAbstractAnimation::stateChanged);
    h.ir(true);
    h.ir(true);
    EXPECT_EQ(inicios.count(), 1) << "one animation";
    ASSERT_TRUE(QTest::qWaitFor([&] { return h.valor() > 0.3; }, 2000));
    // The fade must still be running here, or the turn back below would start from its end and
    // prove nothing.
    ASSERT_TRUE(h.rodando());
    h.ir(false);
    // The way back starts from the value reached so far, not from 1.0, so the highlight does not
    // jump. The duration stays at the full 150 ms even for this shorter way.
    const double inicio = h.animacao()->startValue().toDouble();
    EXPECT_GT(inicio, 0.3);
    EXPECT_LT(inicio, 1.0);
    EXPECT_EQ(h.animacao()->endValue().toDouble(), 0.0);
    EXPECT_EQ(h.animacao()->duration(), 150);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !h.rodando(); }, 2000));
    EXPECT_EQ(h.valor(), 0.0);
    h.ir(false);
    EXPECT_FALSE(h.rodando()) << "already there: nothing happens";
}

TEST(Hover, SaidaAntesDoPrimeiroPassoDesfazAEntrada) {
    // A quick pass of the pointer over a sidebar item: the leave comes before the fade-in
    // moved at all, and the item must end unlit.
    ui::ItemNavegacao item(QStringLiteral("Gráficos"), QStringLiteral("placa"));
    item.resize(200, 40);
    QEnterEvent entrar(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QEvent sair(QEvent::Leave);
    // sendEvent calls the handler directly and no event loop runs in between, so the fade has
    // started while its value is still exactly 0.0.
    QApplication::sendEvent(&item, &entrar);
    ASSERT_TRUE(item.hv->rodando());
    // This is the delicate state: the value already equals the target of a leave, yet the
    // animation is heading for 1.0. Comparing the value alone would ignore the leave and let the
    // item light up.
    ASSERT_EQ(item.hv->valor(), 0.0);
    QApplication::sendEvent(&item, &sair);
    QTest::qWait(300);  // twice the fade's length
    EXPECT_FALSE(item.hv->rodando());
    EXPECT_EQ(item.hv->valor(), 0.0);
    EXPECT_EQ(ui::intensidade_hover(&item), 0.0);
    // A leave half-way through the fade-in turns it back from where it is.
    QApplication::sendEvent(&item, &entrar);
    ASSERT_TRUE(QTest::qWaitFor([&] { return item.hv->valor() > 0.2; }, 2000));
    QApplication::sendEvent(&item, &sair);
    EXPECT_EQ(item.hv->animacao()->endValue().toDouble(), 0.0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !item.hv->rodando(); }, 2000));
    EXPECT_EQ(ui::intensidade_hover(&item), 0.0);
}

TEST(Hover, SelecaoDoControleEFoco) {
    Pintado w;
    w.hv = new ui::Hover(&w);
    EXPECT_EQ(ui::intensidade_hover(&w), 0.0);
    // The flag gives full intensity at once, without the fade, even though the Hover object still
    // stands at 0.0.
    w.hover = true;  // what the controller navigation does
    EXPECT_EQ(ui::intensidade_hover(&w), 1.0);
    EXPECT_TRUE(ui::foco_visivel(&w)) << "pointer elsewhere";
    // The attribute is set by hand to imitate a pointer over the widget. Focus is shown only when
    // the flag is set and the pointer is elsewhere; clearing both below also hides it.
    w.setAttribute(Qt::WA_UnderMouse, true);
    EXPECT_FALSE(ui::foco_visivel(&w)) << "pointer over it";
    w.hover = false;
    w.setAttribute(Qt::WA_UnderMouse, false);
    EXPECT_FALSE(ui::foco_visivel(&w));
    // Without a Hover object the flag alone must decide, so a null hv has to be handled.
    Pintado sem_hv;
    sem_hv.hover = true;
    EXPECT_EQ(ui::intensidade_hover(&sem_hv), 1.0);
    // A widget that is not a Pintavel is accepted too and counts as unlit.
    QLabel comum;
    EXPECT_EQ(ui::intensidade_hover(&comum), 0.0);
}

TEST(Compostos, InterruptorVoltaDeOndeEsta) {
    ui::Interruptor s(QStringLiteral("Sons"));
    EXPECT_EQ(s.accessibleName(), QStringLiteral("Sons"));
    EXPECT_EQ(s.accessibleDescription(), QStringLiteral("desligado"));
    QSignalSpy mudou(&s, &QAbstractButton::toggled);
    s.toggle();
    // The description follows the logical state at once, while posicao is still on its way;
    // assistive tools do not wait for the animation.
    EXPECT_EQ(s.accessibleDescription(), QStringLiteral("ligado"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.posicao() > 0.2; }, 2000));
    s.toggle();
    EXPECT_EQ(s.accessibleDescription(), QStringLiteral("desligado"));
    // As with Hover, a reversal starts from the present position, somewhere between 0.2 and 1.0,
    // and heads for 0.0.
    const double de = s.animacao()->startValue().toDouble();
    EXPECT_GT(de, 0.2);
    EXPECT_LT(de, 1.0);
    EXPECT_EQ(s.animacao()->endValue().toDouble(), 0.0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.animacao()->state() == QAbstractAnimation::Stopped; }, 2000));
    EXPECT_EQ(s.posicao(), 0.0);
    EXPECT_EQ(mudou.count(), 2);

    const QFontMetrics fm(s.font());
    // The measured text is the name, two spaces and the state word with a capital; 56 and 8 pixels
    // are added around it. The height follows the font but does not go below 32.
    EXPECT_EQ(s.sizeHint().width(), 56 + fm.horizontalAdvance(QStringLiteral("Sons  Desligado")) + 8);
    EXPECT_EQ(s.sizeHint().height(), std::max(32, fm.height() + 8));
    EXPECT_EQ(ui::Interruptor(QString(), true).accessibleDescription(), QStringLiteral("ligado"));
}

TEST(Compostos, InterruptorEspacoEEnterAlternam) {
    ui::Interruptor s(QStringLiteral("Sons"));
    QSignalSpy mudou(&s, &QAbstractButton::toggled);
    QTest::keyClick(&s, Qt::Key_Return);
    EXPECT_TRUE(s.isChecked());
    // Enter on the numeric keypad arrives with KeypadModifier, so a test for no modifiers at all
    // would miss it, while Ctrl+Return below must still be refused.
    QTest::keyClick(&s, Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_FALSE(s.isChecked());
    QTest::keyClick(&s, Qt::Key_Space);
    EXPECT_TRUE(s.isChecked());
    // Three accepted keys give three signals, which rules out a key that toggles twice and lands
    // in the right state by chance.
    EXPECT_EQ(mudou.count(), 3);
    QTest::keyClick(&s, Qt::Key_Return, Qt::ControlModifier);  // not a plain Enter
    EXPECT_TRUE(s.isChecked());
}

TEST(Compostos, FluxoQuebraLinhas) {
    QWidget w;
    auto* f = new ui::Fluxo(&w, 8);
    // A layout without items needs no height, not even a spacing.
    EXPECT_EQ(f->heightForWidth(300), 0);
    std::vector<QWidget*> chips;
    for (int i = 0; i < 3; ++i) {
        auto* c = new QWidget;
        c->setFixedSize(100, 32);
        f->addWidget(c);
        chips.push_back(c);
    }
    // With chips 100 wide and gaps of 8, the second spans 108 to 208 and the third would need 316
    // of the 300 available, so it starts a new line at 32 + 8 = 40.
    f->setGeometry(QRect(0, 0, 300, 200));
    EXPECT_EQ(chips[0]->geometry(), QRect(0, 0, 100, 32));
    EXPECT_EQ(chips[1]->geometry(), QRect(108, 0, 100, 32));
    EXPECT_EQ(chips[2]->geometry(), QRect(0, 40, 100, 32)) << "a third would end at 316";
    // Two lines need 32 + 8 + 32 = 72. At 316 the third chip fits exactly, so the limit itself
    // still counts as fitting.
    EXPECT_EQ(f->heightForWidth(300), 72);
    EXPECT_EQ(f->heightForWidth(316), 32);
    EXPECT_EQ(f->count(), 3);
    // QLayout expects a null pointer for an index out of range; code that walks a layout relies on
    // it to stop.
    EXPECT_EQ(f->itemAt(3), nullptr);
    EXPECT_EQ(f->takeAt(-1), nullptr);
    EXPECT_EQ(f->expandingDirections(), Qt::Orientations());
    // The hint is the size of the largest single item, the narrowest form the flow can wrap to,
    // not the width of one long line.
    EXPECT_EQ(f->sizeHint(), QSize(100, 32));

    QWidget w2;
    auto* f2 = new ui::Fluxo(&w2, 8);
    auto* largo = new QWidget;
    largo->setFixedSize(400, 30);
    auto* depois = new QWidget;
    depois->setFixedSize(50, 30);
    f2->addWidget(largo);
    f2->addWidget(depois);
    // The rectangle starts at (10, 5), so positions must include its origin: the next line begins
    // at 5 + 30 + 8 = 43. An item wider than the line keeps its place and runs over the edge.
    f2->setGeometry(QRect(10, 5, 300, 100));
    EXPECT_EQ(largo->geometry(), QRect(10, 5, 400, 30)) << "first of a line never moves down";
    EXPECT_EQ(depois->geometry(), QRect(10, 43, 50, 30));

    // A hidden item takes no place; a line's items are centred on its height; the least width
    // is the widest item's preferred width, where the layout places it.
    QWidget w3;
    auto* f3 = new ui::Fluxo(&w3, 8);
    auto* alto = new QWidget;
    alto->setFixedSize(100, 40);
    auto* oculto = new QWidget;
    oculto->setFixedSize(60, 40);
    // Its preferred size of 120 x 20 is well above the minimum of 10 x 10 set below, so the test
    // can tell which of the two the layout uses.
    struct Dica : QWidget {
        QSize sizeHint() const override { return {120, 20}; }
    };
    auto* dica = new Dica;
    dica->setMinimumSize(10, 10);
    f3->addWidget(alto);
    f3->addWidget(oculto);
    f3->addWidget(dica);
    oculto->hide();
    // 228 is exactly 100 + 8 + 120, so both visible items fit only if the hidden one takes neither
    // width nor a gap. The shorter item is centred at (40 - 20) / 2 = 10.
    f3->setGeometry(QRect(0, 0, 228, 100));
    EXPECT_EQ(alto->geometry(), QRect(0, 0, 100, 40));
    EXPECT_EQ(dica->geometry(), QRect(108, 10, 120, 20)) << "beside, centred, with no gap for the hidden one";
    EXPECT_EQ(f3->heightForWidth(228), 40);
    EXPECT_EQ(f3->minimumSize().width(), 120);
    // With a gap of 20 the line would need 100 + 20 + 120 = 240, more than 228; wrapped, the
    // height is 40 + 20 + 20 = 80.
    f3->setSpacing(20);
    EXPECT_EQ(f3->spacing(), 20);
    EXPECT_EQ(f3->heightForWidth(228), 80) << "the wider gap wraps the second item";
}

TEST(Compostos, LinhaGradeEEstadoVazio) {
    auto* controle = new QPushButton(QStringLiteral("Mudar"));
    ui::LinhaConfig sem(QStringLiteral("Idioma"), QString(), {controle});
    // isVisible is false for every child of a window that was not shown, so without this call the
    // check on the hidden description would pass for the wrong reason.
    sem.show();
    EXPECT_TRUE(sem.rotulo->isVisible());
    EXPECT_FALSE(sem.descricao->isVisible());
    EXPECT_EQ(sem.objectName(), QStringLiteral("linhaConfig"));
    EXPECT_EQ(sem.controles->count(), 1);
    EXPECT_EQ(sem.controles->spacing(), 8);
    // The last argument turns off the divider variant, which here shows as a different object
    // name.
    ui::LinhaConfig sem_linha(QStringLiteral("Idioma"), QStringLiteral("Do programa"), {}, false);
    sem_linha.show();
    EXPECT_EQ(sem_linha.objectName(), QStringLiteral("linha"));
    EXPECT_TRUE(sem_linha.descricao->isVisible());

    std::vector<std::pair<QString, QString>> pares;
    for (int i = 0; i < 5; ++i) pares.emplace_back(QStringLiteral("k%1").arg(i), QStringLiteral("v%1").arg(i));
    ui::GradeChaveValor grade(pares, 2);
    auto* g = qobject_cast<QGridLayout*>(grade.layout());
    // Five pairs in two columns fill the rows as i / 2, leaving the last row half empty.
    const int linhas_esperadas[] = {0, 0, 1, 1, 2};
    for (int i = 0; i < 5; ++i) {
        int r = -1, c = -1, rs = 0, cs = 0;
        const auto labels = grade.findChildren<QLabel*>();
        // Labels are created as key, value, key, value, so pair i has its key at 2 * i and its
        // value right after.
        QLabel* valor = labels.at(2 * i + 1);
        ASSERT_EQ(valor->text(), QStringLiteral("v%1").arg(i));
        g->getItemPosition(g->indexOf(valor), &r, &c, &rs, &cs);
        EXPECT_EQ(r, linhas_esperadas[i]) << i;
        // Each pair takes two grid columns, the key in the even one and the value in the odd one:
        // pair 3 is in row 1 with its value in column 3.
        EXPECT_EQ(c, 2 * (i % 2) + 1) << i;
        EXPECT_EQ(valor->objectName(), QStringLiteral("valor"));
        EXPECT_EQ(labels.at(2 * i)->objectName(), QStringLiteral("chave"));
    }
    // Spare width goes to the value columns, 1 and 3; the key columns stay as narrow as their
    // text.
    EXPECT_EQ(g->columnStretch(1), 1);
    EXPECT_EQ(g->columnStretch(3), 1);
    EXPECT_EQ(g->columnStretch(0), 0);

    auto* acao = new QPushButton(QStringLiteral("Sincronizar"));
    ui::EstadoVazio vazio(QStringLiteral("jogos"), QStringLiteral("Nada aqui"),
                          QStringLiteral("Uma frase bem longa que precisa quebrar em mais de uma linha para caber "
                                         "na largura fixa de quatrocentos e sessenta pixels do estado vazio."),
                          acao);
    vazio.show();
    EXPECT_TRUE(vazio.texto_rotulo->isVisible());
    EXPECT_EQ(vazio.texto_rotulo->width(), 460);
    // A minimum height above one line of the font shows that room was reserved for the wrapped
    // text at the fixed width of 460.
    EXPECT_GT(vazio.texto_rotulo->minimumHeight(), QFontMetrics(vazio.texto_rotulo->font()).height());
    // Called without a text, definir hides the label and resets its minimum height to 0; otherwise
    // the height kept for the long sentence would remain on the label.
    vazio.definir(QStringLiteral("busca"), QStringLiteral("Sem resultados"));
    EXPECT_FALSE(vazio.texto_rotulo->isVisible());
    EXPECT_EQ(vazio.texto_rotulo->minimumHeight(), 0);
    EXPECT_EQ(vazio.titulo_rotulo->text(), QStringLiteral("Sem resultados"));
    EXPECT_TRUE(acao->isVisible()) << "the action stays";
}

}  // namespace
