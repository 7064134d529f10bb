#pragma once
// Stand-in for the launcher's main window in the controller-navigation tests: the two
// Q_INVOKABLE operations the navigator calls (the current section's sidebar item and the
// neighbouring section), a title bar named "barraTitulo" with a close button, a sidebar of
// checkable section buttons and a page stack, all placed at fixed positions so that distances
// are known. Also a painted navigable item that counts what the controller did to it.
// Built where moc runs (ui_qt/CMakeLists.txt).
#include <QAbstractButton>
#include <QPushButton>
#include <QStackedWidget>
#include <QWidget>

#include <vector>

#include "ui_qt/widgets.hpp"

namespace tavix::teste {

class JanelaNav : public QWidget {
    Q_OBJECT
public:
    static constexpr int LARGURA = 900;
    static constexpr int ALTURA = 600;
    static constexpr int BARRA = 36;
    static constexpr int LATERAL = 232;

    explicit JanelaNav(int secoes = 3);

    Q_INVOKABLE QAbstractButton* botao_da_secao_atual() const;
    Q_INVOKABLE void secao_vizinha(int passo);
    void mostrar(int indice);
    int secao() const { return paginas->currentIndex(); }

    QWidget* barra;
    QPushButton* fechar;
    std::vector<QPushButton*> itens;  // sidebar, one per section, 44 px apart from y = 40
    QStackedWidget* paginas;          // from (232, 36) to the window's corner
    std::vector<QWidget*> telas;      // one empty page per section; tests place widgets on them
};

// A painted item: A calls acionar, X calls menu_por_controle, `pode` answers navegavel.
class ItemPintado : public QWidget, public ui::Pintavel {
    Q_OBJECT
public:
    ItemPintado(QWidget* pai, const QRect& geometria);
    Q_INVOKABLE void acionar() { ++acionado; }
    Q_INVOKABLE bool navegavel() const { return pode; }
    Q_INVOKABLE void menu_por_controle() { ++menus; }

    int acionado = 0;
    int menus = 0;
    bool pode = true;
};

}  // namespace tavix::teste
