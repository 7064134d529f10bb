#pragma once
// The friends tab of the online page: requests received and sent, the friend list with each
// friend's status, and the buttons to add, accept, refuse, invite and remove. It keeps no data
// of the service: the list is rebuilt from the online controller's mirror (ui_qt/online_controle.hpp)
// on "amigos" and "mostrar", and every message goes out through the controller's `enviar`.
//
// Cost: each section shows at most CARTOES_MAXIMOS cards, in the service's order, with a note
// saying how many it holds (the controller keeps only as many records, with the counts of the
// whole list, so a list of 100,000 reads as one of a few hundred); cards are made a few per turn of the event loop
// (MontagemAosPoucos), and not at all while the panel is hidden: a list that came meanwhile is
// drawn when the panel is shown. Ordinary traffic redraws no list: one friend's status
// ("amigo_status") redraws that friend's card and the section's count, and holding or leaving
// a room ("sala") only shows or hides the cards' "Convidar".
//
// A card's name and status are rich text built here, every value from the service
// HTML-escaped and elided to its column, the line reading left to right whatever the name's
// direction. GUI thread only; nothing here raises.
#include <QString>

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "tavix_core/protocolo_online.hpp"
#include "ui_qt/tela_online.hpp"

class QLabel;
class QLineEdit;
class QPushButton;
class QShowEvent;
class QVBoxLayout;

namespace tavix::ui {

class Cartao;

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
    // Cards shown at most in each section (requests received, friends, requests sent).
    static constexpr std::size_t CARTOES_MAXIMOS = 100;
    // Items (cards, titles, notes) made in one turn of the event loop.
    static constexpr std::size_t ITENS_POR_TURNO = 8;

    explicit PainelAmigos(ControleOnline* controle, QWidget* parent = nullptr);
    // "amigos" and "mostrar" rebuild the list, "amigo_status" redraws one card, "sala" shows
    // or hides the invitations.
    void ao_mudar(const QString& topico) override;
    // Rebuilds the list now when the panel shows; otherwise when it is shown next.
    void reconstruir();
    // Whether cards are still to be made in later turns.
    bool montando() const;
    // The field's step: sends `amigo_adicionar` with the trimmed nickname, clearing the field
    // once it went out.
    void adicionar();

    QLineEdit* campo;
    QPushButton* botao_adicionar;
    QVBoxLayout* lista;

protected:
    void showEvent(QShowEvent* e) override;

private:
    struct Card {
        Cartao* w = nullptr;
        RotuloElidido* nome = nullptr;
        RotuloElidido* status = nullptr;
        QPushButton* convidar = nullptr;  // friends only
    };
    // The card of the friend at `indice` of the controller's list (made now).
    QWidget* fazer_cartao(std::size_t indice);
    void redesenhar(Card& card, const protocolo_online::Amigo& a);
    void atualizar_status();
    void mostrar_convites();
    QString titulo_amigos() const;

    MontagemAosPoucos* montagem_;
    bool pendente_ = true;
    bool em_sala_ = false;
    // The cards made, by the friend's index in the controller's list.
    std::map<std::size_t, Card> cartoes_;
    QLabel* titulo_amigos_ = nullptr;
};

}  // namespace tavix::ui
