/*
 * Lays out a fixed-size window whose sidebar buttons and stacked pages share one index. Clicks and
 * secao_vizinha both go through mostrar, which keeps the checked button and the visible page in
 * step.
 */
#include "tests/support/qt/janela_nav.hpp"

#include <QString>

namespace tavix::teste {

JanelaNav::JanelaNav(int secoes) {
    setWindowTitle(QStringLiteral("Navegação"));
    setFixedSize(LARGURA, ALTURA);
    barra = new QWidget(this);
    barra->setObjectName(QStringLiteral("barraTitulo"));
    barra->setGeometry(0, 0, LARGURA, BARRA);
    fechar = new QPushButton(QStringLiteral("Fechar"), barra);
    fechar->setGeometry(LARGURA - 46, 0, 46, BARRA);
    for (int i = 0; i < secoes; ++i) {
        auto* b = new QPushButton(QStringLiteral("Seção %1").arg(i), this);
        b->setCheckable(true);
        // Exclusivity holds among siblings with the same parent, so checking one section button
        // unchecks the previous one.
        b->setAutoExclusive(true);
        b->setGeometry(0, 40 + 44 * i, LATERAL - 32, 40);
        connect(b, &QPushButton::clicked, this, [this, i] { mostrar(i); });
        itens.push_back(b);
    }
    paginas = new QStackedWidget(this);
    paginas->setGeometry(LATERAL, BARRA, LARGURA - LATERAL, ALTURA - BARRA);
    for (int i = 0; i < secoes; ++i) {
        auto* t = new QWidget;
        paginas->addWidget(t);
        telas.push_back(t);
    }
    if (secoes > 0) mostrar(0);
}

QAbstractButton* JanelaNav::botao_da_secao_atual() const {
    const int i = paginas->currentIndex();
    // With no sections the stack's index is -1, which gives null.
    return i >= 0 && i < static_cast<int>(itens.size()) ? itens[static_cast<std::size_t>(i)] : nullptr;
}

void JanelaNav::secao_vizinha(int passo) {
    const int n = static_cast<int>(itens.size());
    if (n == 0) return;
    // Wraps both ways, since % can be negative: with 3 sections, step -1 from 0 gives -1, then 2.
    mostrar(((secao() + passo) % n + n) % n);
}

// Needs an index from 0 to the section count less one, as itens is read unchecked. setChecked does
// not emit clicked, so this does not call itself again.
void JanelaNav::mostrar(int indice) {
    paginas->setCurrentIndex(indice);
    itens[static_cast<std::size_t>(indice)]->setChecked(true);
}

ItemPintado::ItemPintado(QWidget* pai, const QRect& geometria) : QWidget(pai) {
    setGeometry(geometria);
}

}  // namespace tavix::teste
