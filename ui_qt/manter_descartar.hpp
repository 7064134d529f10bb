#pragma once
// Keep or discard a members' game after its first play. The members' installer marks every
// game it installs as provisional; playing one through `jogar_membro` waits for the runner to
// end, and then the system's keep mode decides: "forever" keeps without asking, "temp"
// discards without asking, anything else (or no mode) asks in an overlay. Keeping drops the
// provisional mark; discarding deletes the game from the disk. Closing the overlay without a
// choice leaves the game provisional, so the question comes back after the next play: deleting
// is never the default.
//
// The after-close step acts only when the runner ended with code 0 after starting the
// emulator; any other ending (a missing emulator, a refused dependency window, a failed start,
// a crash) leaves the game provisional and asks nothing. Whether a play gets the step is
// decided when it starts; the step reads the registry again when the runner ends, so a game
// kept or deleted elsewhere meanwhile is left alone.
//
// On the controller A or START keeps and B discards, answered only after the overlay has seen
// every controller button released once (a B still held from the game never discards).
//
// GUI thread only. Nothing raises: a failed deletion shows a warning box; errors while telling
// the pages are ignored.
#include <QMetaObject>
#include <QString>

#include <cstdint>
#include <string>

#include "tavix_core/instalar_membros.hpp"
#include "ui_qt/sobreposicao.hpp"

class QPushButton;

namespace tavix::ui {

class LegendaControle;
class LinhaDeJogo;

// Plays a members' game: `info` is its registry record (or the record of a game found on the
// disk). When provisorio(jogo_id) holds now, the after-close step is depois_de_jogar on the
// top-level window of `pai`. Returns what jogar_diretamente returned.
bool jogar_membro(QWidget* pai, const std::string& jogo_id, const instalar_membros::Registro& info);

// The after-close decision (see the file comment). `janela` may be null or already gone.
void depois_de_jogar(QWidget* janela, const std::string& jogo_id);

// The keep-or-discard overlay, 500 px wide.
class DialogoManterDescartar : public Sobreposicao {
    Q_OBJECT
public:
    static constexpr int LARGURA = 500;

    DialogoManterDescartar(QWidget* janela, const std::string& jogo_id, const instalar_membros::Registro& info);

    // "a"/"start" keep and "b" discards (consumed; ignored until every button was released
    // once since the overlay opened); other buttons are not consumed.
    bool ao_botao_controle(const QString& botao) override;

    // The body text, for tests and readers.
    QString texto() const { return texto_; }
    // Whether the controller answers count yet.
    bool armado() const { return armado_; }
    LegendaControle* legenda() const { return legenda_; }
    QPushButton* botao_manter() const { return manter_; }
    QPushButton* botao_descartar() const { return descartar_; }

    void manter();
    void descartar();

protected:
    void closeEvent(QCloseEvent* e) override;

private:
    QWidget* janela_pai() const;

    std::string jogo_id_;
    QString texto_;
    LegendaControle* legenda_ = nullptr;
    QPushButton* manter_ = nullptr;
    QPushButton* descartar_ = nullptr;
    bool armado_ = true;
    bool decidido_ = false;
    QMetaObject::Connection estados_;
};

namespace manter_descartar {
// The play path's row for a registry record: the launchable path (a PS3 folder's .m3u anchor),
// the last part of the path as the file, the name or the path's stem.
LinhaDeJogo linha_do_registro(const instalar_membros::Registro& info);
// The body text for a name-less size (bytes; 0 or less: the short form).
QString texto_do_corpo(std::int64_t tamanho);
// Deletes the game (remover); a failure shows "Não consegui apagar o jogo:" and its text.
// True when deleted.
bool descartar(QWidget* janela, const std::string& jogo_id);
// Tells the manager and the current installed-games page that the game changed.
void avisar_telas(QWidget* janela, const std::string& jogo_id);
}  // namespace manter_descartar

}  // namespace tavix::ui
