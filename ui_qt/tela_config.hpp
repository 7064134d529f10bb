#pragma once
// The settings page (section key `config`): the general preferences in four tabs, each a
// column of settings rows with every action beside the setting it affects.
//   Geral          the language.
//   Armazenamento  the games folder ("Mudar pasta" moves it as a background task), the game
//                  list repair and the cache clearing.
//   Downloads      the extraction tool, and per console the keep mode and the archive mode.
//   Desempenho     built at its first visit: the machine (read once per run, on a task), the
//                  way to the graphics page, the dedicated-card switch when there is a second
//                  card, and the emulator repair.
// The page writes `language`, `roms_dir`, `extractor_tool`, `decompress`, the consoles' keep
// modes and `linux_gpu_dedicada`, and only when the user changes a choice: each control is
// set to its current value before its change signal is connected, so building and visiting
// write nothing.
//
// Folder pickers, message boxes, the DRM folder, the hardware reading, the games-folder move
// and the work folders of live installs go through static seams that tests answer.
// GUI thread only; nothing raises.
#include <QMessageBox>
#include <QPointer>
#include <QString>

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "tavix_core/db.hpp"
#include "tavix_core/hardware.hpp"
#include "tavix_core/reparos.hpp"
#include "ui_qt/janela.hpp"

class QButtonGroup;
class QComboBox;
class QLabel;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace tavix::ui {

class Interruptor;
class LinhaConfig;
class Tarefa;

class TelaConfig : public Pagina {
    Q_OBJECT
public:
    // (key, text key of the label) in tab order.
    static const std::vector<std::pair<QString, const char*>> ABAS;
    // (keep mode, text key of the label).
    static const std::vector<std::pair<QString, const char*>> MODOS_MANTER;
    // (archive mode, text key of the label).
    static const std::vector<std::pair<QString, const char*>> MODOS_ZIP;
    // The same pairs with each label in the current language.
    static std::vector<std::pair<QString, QString>> rotulados(const std::vector<std::pair<QString, const char*>>& tabela);
    static constexpr int LARGURA_CONTROLE = 220;
    static constexpr int LARGURA_SISTEMA = 170;

    TelaConfig();
    ~TelaConfig() override;
    // Builds the tabs' rows on the first entry; nothing more on Linux (the health panel it
    // refreshes is Windows-only).
    void ao_entrar() override;

    // Shows a tab; the first visit to Desempenho builds it.
    void mostrar_aba(const QString& chave);
    QString aba_atual() const;

    // The actions, as their buttons start them.
    void mudar_pasta();
    void reparar_lista();
    void limpar_cache();
    void reparar_emuladores();

    bool desempenho_montado() const { return desempenho_montado_; }
    // The general and storage tabs are built on the page's first entry or show (or the first
    // tab shown, or an action of theirs), whichever comes first.
    bool basico_montado() const { return basico_montado_; }
    // The downloads tab (a row per console) is built on the page's first entry, or when the
    // tab is first shown, whichever comes first: its consoles' rows a few per turn of the
    // event loop from the next turn on.
    bool downloads_montado() const { return downloads_montado_; }
    // Consoles' rows are still being made (`por_sistema` holds those made so far).
    bool montando_downloads() const { return !sistemas_pendentes_.empty(); }
    // How long one turn of the event loop makes consoles' rows (at least one per turn).
    static inline int orcamento_ms = 8;
    bool movendo() const { return tarefa_pasta_ != nullptr; }
    bool reparando() const { return tarefa_reparo_ != nullptr; }
    bool lendo_maquina() const { return tarefa_maquina_ != nullptr; }

    std::map<QString, QPushButton*> abas;
    QButtonGroup* grupo_abas;
    QStackedWidget* pilha;
    std::map<QString, QWidget*> paginas_abas;
    // Geral (null until built)
    QComboBox* idioma = nullptr;
    // Armazenamento (null until built)
    LinhaConfig* linha_pasta = nullptr;
    QPushButton* btn_mudar = nullptr;
    QPushButton* btn_reparar = nullptr;
    QPushButton* btn_limpar = nullptr;
    // Downloads
    QComboBox* ferramenta = nullptr;  // null until the downloads tab is built
    QPointer<QLabel> sem_sistemas;
    // Per console: (keep mode choice, archive mode choice).
    std::map<QString, std::pair<QComboBox*, QComboBox*>> por_sistema;
    // Desempenho (null until built; the dedicated-card switch only with a second card).
    QPointer<QLabel> nota_maquina;
    QPointer<QWidget> grade_maquina;
    QPointer<Interruptor> placa_dedicada;
    QPointer<QPushButton> btn_graficos;
    QPointer<QPushButton> btn_reparar_emuladores;

    // ---- seams ----
    // The folder picker: (parent, title, starting folder) -> the folder, none when cancelled.
    static std::function<std::optional<QString>(QWidget*, const QString&, const QString&)> escolher_pasta;
    // A message box: (parent, icon (Critical, Warning or Information), title, text).
    static std::function<void(QWidget*, QMessageBox::Icon, const QString&, const QString&)> caixa;
    // The DRM folder the dedicated card is looked for in.
    static std::filesystem::path pasta_drm;
    // The machine reading handed to hardware::atual (empty: this machine).
    static hardware::Leitura leitura_hardware;
    // The games-folder move (install::change_roms_dir); runs on the task's thread. Answers
    // what is left of the old folder when it could not be deleted.
    static std::function<std::optional<std::filesystem::path>(const std::filesystem::path&)> mover_pasta;
    // Work folders of the installs this launcher runs now (the members' installs of
    // gerenciador()), which the cache clearing leaves alone. Collection downloads keep theirs
    // through their live lockfile.
    static std::function<std::vector<std::filesystem::path>()> pastas_em_uso;

protected:
    void showEvent(QShowEvent* e) override;

private:
    QWidget* nova_aba(const QString& chave);
    void montar_basico_se_preciso();
    void montar_geral();
    void montar_armazenamento();
    void montar_downloads();
    void montar_downloads_se_preciso();
    // Makes consoles' rows for about `orcamento_ms`; asks the next turn for the rest.
    void montar_sistemas_aos_poucos();
    void montar_desempenho();
    void ler_maquina();
    void habilitar_armazenamento();
    void escolher_zip(const QString& sistema, const QString& modo);

    std::map<QString, QVBoxLayout*> colunas_;
    bool desempenho_montado_ = false;
    bool downloads_montado_ = false;
    bool basico_montado_ = false;
    std::deque<db::Sistema> sistemas_pendentes_;
    nlohmann::json decompress_;  // read when the tab is built
    QPointer<QWidget> caixa_maquina_;
    std::unique_ptr<Tarefa> tarefa_pasta_;
    std::unique_ptr<Tarefa> tarefa_reparo_;
    std::unique_ptr<Tarefa> tarefa_maquina_;
};

namespace detail {

// The six (key, value) pairs of the machine grid.
std::vector<std::pair<QString, QString>> pares_da_maquina(const hardware::Hardware& hw);
// "8 GB", "7,5 GB": GiB to one decimal, no trailing zero decimal, decimal comma.
QString gb(double valor);
// The lines of a list repair, "• {n} {texto}", for the counters that are not zero.
QStringList linhas_do_reparo(const reparos::ReparosDaLista& contagem);
// How many times the machine was read in this run (the reading happens once).
int leituras_da_maquina();
// Forgets the run's machine reading (tests).
void esquecer_maquina();

}  // namespace detail

}  // namespace tavix::ui
