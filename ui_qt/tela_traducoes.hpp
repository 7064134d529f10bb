#pragma once
// The translations page (section key `traducoes`): fan translations of Switch games into
// Brazilian Portuguese, one card (CartaoTraducao) per translation, with the cover and the
// game's name, what the translation covers, the group that made it (a link to its site) and
// its credits. The user picks the game version when there is more than one and presses the
// apply button; fetching, installing into every emulator and the console language are the
// core's work (module traducoes).
//
// Every entry reloads the catalogue and the installed Switch games on a background task and
// rebuilds the cards, sorted by status and then by name, unless a load is running or a card
// is applying (then the cards and their tasks stay as they are). The cards are built a few at
// a time, one batch per turn of the event loop, so a long catalogue never holds the window. Missing covers are fetched
// afterwards on one task through the members' cover cache. Several cards may apply at once,
// each on its own task with its own cancel event; removing runs on the GUI thread. Results of
// the load, cover and apply tasks reach their page and cards through QPointers: a result for
// a card that has gone is dropped.
//
// Everything from the catalogue is shown as plain text, except the group line, which the page
// builds as rich text with every value escaped and a link only for an http or https site; a
// link opens through the system's opener.
//
// GUI thread only; nothing here raises.
#include <QImage>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QFrame>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavix_core/evento.hpp"
#include "tavix_core/traducoes.hpp"
#include "ui_qt/janela.hpp"

class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace tavix::ui {

class Tarefa;
class TelaTraducoes;

// Status codes in the page's order.
int ordem_da_situacao(const std::string& codigo);

class CartaoTraducao : public QFrame {
    Q_OBJECT
public:
    // The cover box.
    static constexpr int CAPA_L = 96;
    static constexpr int CAPA_A = 128;

    // `instalados`: the installed Switch games read with the catalogue.
    CartaoTraducao(TelaTraducoes* pagina, traducoes::Traducao traducao,
                   std::vector<traducoes::JogoInstalado> instalados);
    ~CartaoTraducao() override;

    // Fills the cover box (scaled to fill it, the excess cropped); a null image is ignored.
    void definir_capa(const QImage& imagem);
    bool tem_capa() const { return tem_capa_; }
    // Recomputes the status and sets the status line, the version choice, the hint and the
    // buttons.
    void atualizar();
    // An apply task is running.
    bool ocupado() const { return tarefa_ != nullptr; }

    void aplicar();
    void cancelar();
    void remover();

    traducoes::Traducao traducao;
    std::vector<traducoes::JogoInstalado> instalados;
    // The status last computed.
    std::optional<traducoes::Situacao> situacao;

    QLabel* capa;
    QLabel* nome;
    QLabel* tipo;
    QLabel* grupo;
    QLabel* creditos;
    QLabel* creditos_pacote;
    QLabel* status;
    QWidget* linha_versao;
    QComboBox* versao;
    QLabel* dica;
    QProgressBar* barra;
    QLabel* mensagem;
    QPushButton* btn_aplicar;
    QPushButton* btn_remover;
    QPushButton* btn_cancelar;

signals:
    // An apply task ended and the card shows its outcome.
    void aplicacao_terminou();

private:
    void mostrar_dica();
    void mostrar_mensagem(const QString& texto, const QString& tom_);
    void fim(const std::exception_ptr& erro);

    QPointer<TelaTraducoes> pagina_;
    std::unique_ptr<Tarefa> tarefa_;
    std::shared_ptr<evento::Evento> cancel_;
    std::optional<QString> endereco_;  // the group's site, when it may be opened
    bool tem_capa_ = false;
};

class TelaTraducoes : public Pagina {
    Q_OBJECT
public:
    TelaTraducoes();
    ~TelaTraducoes() override;

    // Loads unless a load is running or a card is applying.
    void ao_entrar() override;

    // A load is reading, or its cards are still being built.
    bool carregando() const { return carga_ != nullptr || pendente_.has_value(); }
    bool buscando_capas() const { return capas_ != nullptr; }
    // The cards on the page, in order.
    std::vector<CartaoTraducao*> cartoes() const;

    QLabel* aviso;

    // What a load reads. The default reads the catalogue (server, its last good copy, the
    // supplied list) and the installed Switch games; a test may make it fail.
    struct Carga {
        std::vector<traducoes::Traducao> traducoes;
        std::vector<traducoes::JogoInstalado> instalados;
    };
    static std::function<Carga()> carregar;
    // Question and warning boxes: (parent, icon, title, text, buttons, default) -> the button
    // pressed. Tests answer them; the default is a modal QMessageBox showing plain text.
    static std::function<QMessageBox::StandardButton(QWidget*, QMessageBox::Icon, const QString&, const QString&,
                                                     QMessageBox::StandardButtons, QMessageBox::StandardButton)>
        caixa;

signals:
    // A load ended (with every card rebuilt, or with the notice of a failure).
    void carregada();
    // A batch of cards was added (the first batch holds the cards in view).
    void lote_montado(int cartoes);
    // A cover task ended.
    void capas_buscadas();

private:
    friend class CartaoTraducao;
    void montar(Carga carga);
    void montar_lote();
    void buscar_capas();
    bool algum_ocupado() const;

    QVBoxLayout* coluna_;
    std::vector<QPointer<CartaoTraducao>> cartoes_;
    std::unique_ptr<Tarefa> carga_;
    std::unique_ptr<Tarefa> capas_;
    // The load being turned into cards, a batch per turn of the event loop, and the next one.
    std::optional<Carga> pendente_;
    std::size_t proximo_ = 0;
};

namespace detail {

// The text of the cover box: the part of the name after its last ":", trimmed, at most 30
// characters.
QString capa_de_texto(const std::string& jogo);
// The site's address when it may be opened as a link: an http or https address with a host.
std::optional<QString> endereco_do_site(const std::string& site);
// The group line's rich text: "Tradução por " and the group in bold ("fãs" when empty), then,
// for a site that may be opened, " — " and a link showing the site without "https://" and a
// trailing "/". Every value is escaped.
QString linha_do_grupo(const std::string& equipe, const std::string& site);
// A cover picture decoded no larger than needed to fill the cover box at `dpr`; null when the
// bytes or the file are not a picture.
QImage ler_capa(const QByteArray& bytes, double dpr = 2.0);
QImage ler_capa(const std::filesystem::path& arquivo, double dpr = 2.0);

}  // namespace detail

}  // namespace tavix::ui
