#pragma once
// A line of controller button hints for overlays ("△ Cancelar  •  □ Pausar  •  ○ Fechar"),
// whose symbols follow the first connected controller's family through the controllers page's
// label table (ROTULOS). Without a controller, without items or without a parent widget the
// legend stays hidden. It follows the navigation's `estados` signal (with itself as the
// receiver, so a deleted legend is never called) and rebuilds its row only when the pair
// (connected, family) changes; `desligar` or its close drop the connection.
//
// Also the two questions asked before play: is a controller connected, and is it worth asking
// the player to connect one (SDL usable and none connected).
//
// GUI thread only; nothing here raises.
#include <QMetaObject>
#include <QString>
#include <QWidget>

#include <string>
#include <utility>
#include <vector>

#include "tavix_core/controles.hpp"

class QHBoxLayout;

namespace tavix::ui {

// (button position, action text): positions "a", "b", "x", "y", "start", "lb", "rb", "lt", "rt".
using ItensLegenda = std::vector<std::pair<QString, QString>>;

class LegendaControle : public QWidget {
    Q_OBJECT
public:
    // Made hidden; reads the controllers once, then follows the navigator when one exists.
    explicit LegendaControle(const ItensLegenda& itens = {}, QWidget* parent = nullptr);

    // Replaces the items and rebuilds the row.
    void definir(const ItensLegenda& itens);
    // Stops following the navigator; harmless when already stopped or the navigator is gone.
    void desligar();

    const ItensLegenda& itens() const { return itens_; }
    const std::string& familia() const { return familia_; }
    bool conectado() const { return conectado_; }
    // The glyph shown for a position with the current family.
    QString glifo(const QString& posicao) const;
    // One emission of the navigator's states.
    void ao_estados(const std::vector<controles::Estado>& lista);

protected:
    bool event(QEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

private:
    void reconstruir();
    void aplicar_visibilidade();

    ItensLegenda itens_;
    std::string familia_ = "xbox";
    bool conectado_ = false;
    QHBoxLayout* layout_;
    QMetaObject::Connection ligacao_;
};

namespace legenda_controle {
// Whether the controller layer reports at least one controller; false on any failure.
bool controle_conectado();
// Whether to show the connect-the-controller overlay before play: SDL usable and no
// controller connected. False on any failure (without SDL the overlay would wait for ever).
bool pedir_controle();
}  // namespace legenda_controle

}  // namespace tavix::ui
