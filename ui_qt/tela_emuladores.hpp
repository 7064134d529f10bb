#pragma once
// The emulators page (section key `emuladores`): one row per console that has an installed game
// and something to choose, with four choices each: the emulator, the RetroArch core, the video
// renderer and whether the system prepares the controller setup or leaves the user's own.
//
// The page only presents. Reading and writing the choices is emulator_prefs', video_prefs' and
// seeder_controles' work (EmulationStation's settings file and the store). Every choice starts
// at Automatic, the system's recommended configuration; a value equal to the recommended one
// counts as Automatic. Changes stay pending until "Salvar alterações", so a combo moved by
// accident (mouse wheel, controller) never rewrites EmulationStation's settings; leaving the
// page and coming back keeps pending rows as they are.
//
// The rows are made on the first entry or the first show, whichever comes first, a few per
// turn of the event loop so a long list never freezes the window; a later entry keeps them
// when nothing they show changed (the consoles, their options and stored choices, and no
// combo touched since they were made).
//
// Console logos come from the EmulationStation theme's `_inc` folder and are cached per system
// for the run. GUI thread only; nothing raises (a store error while listing gives an empty table).
#include <QFrame>
#include <QPixmap>
#include <QPointer>
#include <QString>

#include <cstddef>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ui_qt/janela.hpp"

class QComboBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace tavix::ui {

class TelaEmuladores : public Pagina {
    Q_OBJECT
public:
    // First item of every choice combo; its value is empty.
    static constexpr char AUTO[] = "emuladores.automatico";  // key of "Automático (recomendado)"
    static constexpr int LOGO_W = 64;
    static constexpr int LOGO_H = 30;
    static constexpr int COL_EMU = 268;
    static constexpr int COL_NUCLEO = COL_EMU;
    // On a narrow window the two choice columns shrink together, down to this.
    static constexpr int COL_MINIMA = 150;

    // What a console's row shows, read from the preferences.
    struct Dados {
        std::string sistema;
        std::vector<std::string> opcoes;
        std::pair<std::string, std::string> recomendado;
        std::string emu_salvo;
        std::string nucleo_salvo;
        std::string video_salvo;
        std::string ctrl_salvo;
        bool operator==(const Dados&) const = default;
    };
    // The rows' data, in table order (see detail::sistemas_com_escolhas).
    static std::vector<Dados> ler_dados();

    // One console's row (a frame named "tabelaLinha").
    class Linha : public QFrame {
    public:
        Linha(const Dados& dados, TelaEmuladores* pagina);

        std::string sistema;
        QString nome;                    // display name
        std::vector<std::string> opcoes;  // emulators, in es_systems.cfg order
        std::string emu_salvo;
        std::string nucleo_salvo;
        std::string video_salvo;  // for the effective emulator
        std::string ctrl_salvo;   // "1" or ""
        std::pair<std::string, std::string> recomendado;
        bool tem_video = false;     // the effective emulator offers a renderer choice
        bool tem_controle = false;  // the controller combo applies
        // Some combo was changed (or restored) since the row was made.
        bool mexida = false;

        // Current values; a value equal to the recommended one is empty.
        std::string emulador() const;
        std::string nucleo() const;
        std::string video() const;
        std::string controle() const;
        // The four current values differ from the stored ones.
        bool alterada() const;
        // Some combo shows a value other than Automatic.
        bool personalizada() const;
        // All four combos to their first item (nothing stored).
        void restaurar();
        // Stores the row's choices and reads them back.
        void salvar();
        // `termo` is already trimmed, lower case and without accents.
        bool casa(const QString& termo) const;

        QLabel* logo;
        QLabel* rotulo_nome;
        QComboBox* cb_emu;
        QComboBox* cb_nucleo;
        QLabel* rotulo_video;
        QComboBox* cb_video;
        QComboBox* cb_ctrl;
        QWidget* segunda;  // the video and controller line

    private:
        std::string efetivo() const;
        void encher_nucleo(const std::string& nucleo);
        void encher_video(const std::string& valor);
        void ajustar_controle();
        void marcar();
        void trocou_emulador();
        TelaEmuladores* pagina_;
        QString nome_busca_;
    };

    TelaEmuladores();
    // Makes the rows on the first call; later, makes them again unless some row is pending or
    // nothing they show changed.
    void ao_entrar() override;

    // Drops every row and makes them again from the installed games, a few per turn of the
    // event loop from the next one on.
    void montar();
    // Rows are still being made (`linhas` holds those made so far).
    bool montando() const { return proxima_ < dados_.size(); }
    // How long one turn of the event loop makes rows (at least one row per turn).
    static inline int orcamento_ms = 8;
    // Page state: the unsaved-changes warning, "Salvar alterações" and "Restaurar padrões".
    void atualizar_estado();
    // Applies the search field's term: row visibility, empty-state text and count.
    void filtrar();
    void restaurar_padroes();
    void salvar_alteracoes();
    bool pendente() const;
    // The width of the choice columns now: COL_EMU while the rows have room, less on a
    // narrow window; the header's columns and every combo follow it.
    int largura_coluna() const { return coluna_; }

    std::vector<Linha*> linhas;
    QPushButton* btn_restaurar;
    QLineEdit* busca;
    QLabel* contagem;
    QWidget* cabecalho_tabela;
    QScrollArea* area;
    QLabel* vazio;
    QLabel* aviso_simbolo;
    QLabel* aviso;
    QPushButton* btn_salvar;

protected:
    bool eventFilter(QObject* objeto, QEvent* evento) override;
    void showEvent(QShowEvent* e) override;

private:
    void montar(std::vector<Dados> dados);
    // Makes rows for about `orcamento_ms`, then leaves the rest to the next turn.
    void construir_aos_poucos();
    // Asks the next turn for more rows while some are missing.
    void continuar();
    // Fits the choice columns to the rows' width (header and rows alike).
    void ajustar_colunas();
    // Deletes the rows a rebuild left, a few per turn of the event loop.
    void descartar_aos_poucos();
    QWidget* conteudo_;
    std::deque<QPointer<Linha>> descartadas_;
    bool descarte_marcado_ = false;
    QVBoxLayout* coluna_linhas_;
    std::vector<QLabel*> colunas_cabecalho_;  // "Emulador" and "Núcleo"
    int coluna_ = COL_EMU;
    // The data of the rows made or being made, and the next one to make.
    std::vector<Dados> dados_;
    std::size_t proxima_ = 0;
    bool montada_ = false;
    // Tells a turn left over from an earlier build to stop.
    unsigned geracao_ = 0;
};

namespace detail {

// "Without accents": Unicode decomposition, combining marks dropped.
QString sem_acentos(const QString& texto);
// The search form of a text: lower case, without accents.
QString forma_de_busca(const QString& texto);
// The systems that get a row, sorted by display name (lower case, without accents).
std::vector<std::string> sistemas_com_escolhas();

// A console logo found in the theme, drawn into the 128 x 60 canvas at pixel ratio 2.
struct LogoConsole {
    QPixmap imagem;
    std::filesystem::path arquivo;
};
// Cached per system for the run; none when no theme file renders.
std::optional<LogoConsole> logo_console(const std::string& sistema);
// Forgets the cached logos.
void limpar_logos();
// How many logos were looked up in the theme (not answered from the cache).
int logos_procurados();

}  // namespace detail

}  // namespace tavix::ui
