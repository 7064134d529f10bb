#pragma once
// The friends tab of the online page: requests received and sent, the friend list with each
// friend's status, and the buttons to add, accept, refuse, invite and remove. It keeps no data
// of the service: the list is rebuilt from the online controller's mirror (ui_qt/online_controle.hpp)
// on "amigos", "mostrar" and "sala" (the invite button depends on holding a room), and every
// message goes out through the controller's `enviar`.
//
// A card's name and status are rich text built here, every value from the service
// HTML-escaped. GUI thread only; nothing here raises.
#include <QString>

#include "tavix_core/protocolo_online.hpp"
#include "ui_qt/tela_online.hpp"

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace tavix::ui {

// The rich text of a friend card's name: the glyph, two spaces, the nickname in bold ("?"
// when empty), then two spaces and the state code in TEXTO_3 when there is one.
QString _nome_amigo(const protocolo_online::Amigo& amigo);
// The rich text of a friend card's status: a "●" in the status colour, a space and the label
// ("Quer ser seu amigo" / "Aguardando resposta" for requests; a friend playing or in a room
// with a game adds ": " and the game's name).
QString _status_amigo(const protocolo_online::Amigo& amigo);

class PainelAmigos : public PainelOnline {
    Q_OBJECT
public:
    explicit PainelAmigos(ControleOnline* controle, QWidget* parent = nullptr);
    // "amigos", "mostrar" and "sala" rebuild the list.
    void ao_mudar(const QString& topico) override;
    void reconstruir();
    // The field's step: sends `amigo_adicionar` with the trimmed nickname, clearing the field
    // once it went out.
    void adicionar();

    QLineEdit* campo;
    QPushButton* botao_adicionar;
    QVBoxLayout* lista;
};

}  // namespace tavix::ui
