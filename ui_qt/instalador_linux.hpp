#pragma once
// The Linux and Steam Deck install wizard: five pages (Boas-vindas, Onde instalar, Opções,
// Instalando, Pronto) that ask where to install and which extras to add, run the program's
// install script "instalar.sh" without a terminal, show its progress and start the installed
// copy at the end. Reached through the launcher's "--instalar" flag (`main`), before the core
// is started.
//
// The first half is plain functions without widgets: the folder choices, the script's command
// line and environment, the reading of its output and what to start at the end. Their sources
// (/proc/mounts, /run/media) can be handed in.
//
// What it owns: "<install>/data/instalacao_linux.log" (the script's cleaned output, rewritten
// after every run) and the copy of the client configuration file the user picks. It reads
// "<XDG config>/tavix/raiz", which the script writes.
//
// Script protocol: the script takes "--pasta <folder> --sim" and optionally "--appimage <file>",
// "--sem-dependencias", "--sem-steam"; it announces its seven steps with lines "== <title>",
// status lines begin "OK", "--", "baixando" or "o AppImage" (a "--" line says what did not work
// and is listed on the done page), "adicionado; aparece" says it added the Steam shortcut, and
// exit code 0 means success.
//
// Threads: GUI thread only; the script's output arrives through the Qt event loop. Nothing
// here raises: unreadable sources give "desconhecido", none or no choices.
#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "tavix_core/paths.hpp"

class QButtonGroup;
class QCheckBox;
class QCloseEvent;
class QFrame;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QTimer;
class QVBoxLayout;

namespace tavix::ui::instalador_linux {

namespace fs = std::filesystem;

// File systems without Linux permissions: allowed, with a warning (Proton does not run there).
inline constexpr std::array<std::string_view, 7> FS_SEM_LINUX = {"fat",  "ntfs",  "vfat",   "exfat",
                                                                 "msdos", "ntfs3", "fuseblk"};
inline constexpr char FS_DESCONHECIDO[] = "desconhecido";

// The script's seven steps, in order: title prefix of its "== " line, and key.
struct Passo {
    const char* titulo;
    const char* chave;
};
inline constexpr std::array<Passo, 7> PASSOS = {{{"Onde instalar", "pasta"},
                                                 {"Programa", "programa"},
                                                 {"Estrutura", "estrutura"},
                                                 {"Atalho", "atalho"},
                                                 {"Dependências", "dependencias"},
                                                 {"Steam", "steam"},
                                                 {"Pronto", "pronto"}}};

// Names that point into the mounted AppImage (or the packaged runtime) and never reach a child.
inline constexpr std::array<std::string_view, 13> HERDADAS = {
    "LD_LIBRARY_PATH", "LD_LIBRARY_PATH_ORIG", "QT_PLUGIN_PATH", "QT_QPA_PLATFORM_PLUGIN_PATH",
    "QML2_IMPORT_PATH", "PYTHONHOME", "PYTHONPATH", "APPDIR", "APPIMAGE", "ARGV0", "OWD",
    "TAVIX_APPIMAGE", "TAVIX_INSTALAR_SH"};
// Private variables of the packaging tool: every name with this prefix is dropped too.
inline constexpr char PREFIXO_EMPACOTADOR[] = "_PYI_";

inline constexpr char ARQUIVO_LOG[] = "instalacao_linux.log";
inline constexpr char MARCA_STEAM[] = "adicionado; aparece";
inline constexpr char MARCA_RAIZ[] = ".tavix_raiz";
inline constexpr int LINHAS_LOG = 5000;
inline constexpr int BARRA_MAX = 1000;
inline constexpr int ESPERA_SAIR_MS = 300;
inline constexpr char PAGINA_DOWNLOAD_LINUX[] = "https://tavix.cloud/linux";

// One install-folder choice.
struct OpcaoPasta {
    fs::path caminho;                      // the folder that will hold the install
    QString rotulo;                        // label for the user
    std::optional<std::uint64_t> livre_gb; // whole GiB free, none when unknown
    QString fs = QString::fromLatin1(FS_DESCONHECIDO);  // type as /proc/mounts names it
    bool fs_ruim() const;                  // `fs` is one of FS_SEM_LINUX
};

// A line of the script's output as it shows: trailing CRs dropped, only the text after the last
// remaining CR (a redrawn line keeps its last version), no colour sequences, no trailing space.
QString limpar_linha(const QString& linha);
// The key of the step that a line opens ("== <title>..."), or none.
std::optional<QString> passo_da_linha(const QString& linha);
// The step's 1-based position divided by 7; 0 for an unknown key.
double fracao_do_passo(const QString& chave);
// What the script says, in the player's language. The script writes Portuguese: a line it is
// known to print (a row "instalar_sh.*" of the text table whose Portuguese text is that line,
// its values standing for what varies) is worded in the current language; any other line
// stays as it comes.
//   linha_na_lingua("-- flatpak não encontrado: …")   "-- flatpak not found: …" in English
//   linha_na_lingua("Erro: não consegui criar /x")    "Error: could not create /x"
// The markers "OK" and "--" stay; "Erro:" is the table's word for an error.
QString linha_na_lingua(const QString& linha);
// The same for the text after a marker (a warning as the done page lists it).
QString fala_na_lingua(const QString& texto);
// A step line's title ("Programa", "Dependências (5/7)") in the player's language: the step's
// title prefix translated, the rest as it comes.
QString titulo_na_lingua(const QString& titulo, const QString& chave);
// The type of the file system that holds `caminho` (a text test: the path need not exist):
// the longest mount point of `mounts` (the text of /proc/mounts; none reads it) containing it.
// "desconhecido" when unreadable or none contains it.
QString tipo_fs(const fs::path& caminho, const std::optional<QString>& mounts = std::nullopt);
// Free GiB (rounded down) of the volume of the nearest existing folder at or above `caminho`.
std::optional<std::uint64_t> livre_gb(const fs::path& caminho);
// The folder choices: "<home>/TAVIX" first, then "<card>/TAVIX" for every writable subfolder of
// `<media>/<usuario>` and of `<media>` (each base sorted; an unlistable base is skipped).
std::vector<OpcaoPasta> opcoes_de_pasta(const fs::path& home, const QString& usuario,
                                        const fs::path& media = "/run/media",
                                        const std::optional<QString>& mounts = std::nullopt);
// One choice for `caminho` with its free space and file system.
OpcaoPasta opcao_para(const fs::path& caminho, const QString& rotulo,
                      const std::optional<QString>& mounts = std::nullopt);
// The install folder for a folder the user picked: itself when its name is "TAVIX" in any case
// or it holds ".tavix_raiz", else its subfolder "TAVIX".
fs::path pasta_final(const fs::path& escolhida);
// Why a folder cannot hold the install, or none: a line break (LF or CR) in its path would cut
// the menu entry and the install record in two; the script refuses it too.
std::optional<QString> recusa_da_pasta(const fs::path& pasta);
// The script's command line (the script first; "bash" is the program).
QStringList argumentos_instalar(const fs::path& instalar_sh, const fs::path& pasta,
                                const QString& appimage, bool com_dependencias, bool com_steam);
// What "Abrir o TAVIX" starts: ".tavix_appimage/AppRun" when present, else "TAVIX.AppImage".
fs::path comando_abrir(const fs::path& pasta);
// A child's environment: `atual` without HERDADAS and the packaging tool's variables, with
// LD_LIBRARY_PATH rebuilt from the entries of LD_LIBRARY_PATH_ORIG that lie outside the
// AppImage's mount ("/.mount_"); absent when none is left.
paths::Ambiente ambiente_limpo(const paths::Ambiente& atual);
// This process's environment as a map.
paths::Ambiente ambiente_atual();
// The install recorded in `<conf_dir>/raiz` (its first line, trimmed) when it names an existing
// folder.
std::optional<fs::path> instalacao_anterior(const fs::path& conf_dir);
// "<XDG_CONFIG_HOME>/tavix", else "<home>/.config/tavix".
fs::path pasta_configuracao(const fs::path& home);

namespace detail {
// The fields of one line of the mount table: split at ASCII blanks (space, tab) only, each
// field's "\NNN" octal escapes (the kernel's for space, tab, newline and "\") decoded. A
// no-break space or an ideographic space is part of a name.
QStringList campos_de_montagem(const QString& linha);
// Cuts the bytes that arrived at "\n", on bytes: `pendente` keeps the unfinished piece (a
// character split between two reads stays whole); each complete line is decoded as UTF-8.
QStringList cortar_linhas(QByteArray& pendente, const QByteArray& chegou);
// "Sistema: " value: the last PRETTY_NAME of an os-release file without its quotes, "Linux"
// when none.
QString nome_do_sistema(const fs::path& os_release);
// The program's assets folder, found as the core's start finds it (the wizard runs before it):
// "assets" beside the executable in the packaged build, the source tree's otherwise.
fs::path assets_do_programa();
}  // namespace detail

// Where the wizard takes what is outside it. The defaults read the real machine; the tests hand
// in their own.
struct Fontes {
    std::optional<fs::path> home;                // default: HOME
    std::optional<QString> usuario;              // default: USER (empty when unset)
    fs::path media = "/run/media";
    std::optional<QString> mounts;               // default: /proc/mounts
    fs::path os_release = "/etc/os-release";
    // Folder and file pickers (parent, title, start folder[, filter]) -> the pick, empty when
    // cancelled. Default: the Qt dialogs.
    std::function<QString(QWidget*, const QString&, const QString&)> escolher_pasta;
    std::function<QString(QWidget*, const QString&, const QString&, const QString&)> escolher_arquivo;
};

class AssistenteInstalacao : public QWidget {
    Q_OBJECT
public:
    // Text keys of the steps: "Boas-vindas", "Onde instalar", "Opções", "Instalando", "Pronto".
    static constexpr std::array<const char*, 5> ETAPAS = {"instalador.etapa_boas_vindas", "instalador.etapa_onde",
                                                          "instalador.etapa_opcoes", "instalador.etapa_instalando",
                                                          "instalador.etapa_pronto"};
    enum Pagina { BOAS_VINDAS = 0, PASTA, OPCOES, INSTALANDO, PRONTO };

    AssistenteInstalacao(const QString& appimage, const fs::path& instalar_sh, const fs::path& assets,
                         Fontes fontes = {}, QWidget* parent = nullptr);
    ~AssistenteInstalacao() override;

    int pagina() const;
    // 0 once a run has succeeded, else 1: what `main` returns when the window closes.
    int codigo_saida() const { return sucesso_ ? 0 : 1; }
    const std::optional<fs::path>& pasta() const { return pasta_; }
    const std::vector<OpcaoPasta>& opcoes() const { return opcoes_; }
    // The log as kept (at most LINHAS_LOG lines).
    const std::deque<QString>& log() const { return log_; }
    bool rodando() const;

    // The widgets a test looks at.
    QPushButton* botao_primario() const { return primario_; }
    QPushButton* botao_voltar() const { return voltar_; }
    QLabel* titulo_instalando() const { return titulo_instalando_; }
    QLabel* rotulo_status() const { return status_; }
    QProgressBar* barra() const { return barra_; }
    QPushButton* botao_detalhes() const { return detalhes_; }
    QPlainTextEdit* visor_log() const { return log_view_; }
    QCheckBox* caixa_steam() const { return steam_; }
    QCheckBox* caixa_dependencias() const { return dependencias_; }
    QLabel* aviso_fs() const { return aviso_fs_; }
    QButtonGroup* grupo_pastas() const { return grupo_; }
    QFrame* cartao_configuracao() const { return cartao_config_; }
    // The card's text: which file it asks for, what it is for and where it goes.
    QLabel* texto_configuracao() const { return texto_config_; }
    // The done page as the stack holds it: it scrolls when its content is taller than the
    // window (many warnings).
    QScrollArea* rolagem_pronto() const { return rolagem_pronto_; }
    QLabel* dicas() const { return dicas_; }
    // The done page's list of the script's warnings ("--" lines), under the hints; hidden
    // when the run printed none.
    QLabel* avisos() const { return avisos_; }
    QLabel* texto_pronto() const { return texto_pronto_; }
    const std::vector<QLabel*>& rotulos_etapas() const { return etapas_; }

    void ir_para(int i);
    // The primary button's action on the current page; "Voltar".
    void avancar();
    void voltar();

signals:
    // A run ended (once per run): success, and the reason shown when it failed.
    void execucao_terminou(bool sucesso, const QString& motivo);
    // The installed program was started; the application quits ESPERA_SAIR_MS later.
    void programa_iniciado();

protected:
    void closeEvent(QCloseEvent* e) override;

private:
    QWidget* montar_lateral(const fs::path& assets);
    QWidget* pagina_boas_vindas();
    QWidget* pagina_pasta();
    QWidget* pagina_opcoes();
    QWidget* pagina_instalando();
    QWidget* pagina_pronto();
    void carregar_opcoes();
    void conferir_aviso();
    void escolher_outra_pasta();
    void iniciar_script();
    void ler_saida();
    void tratar_linha(const QString& limpa);
    void anexar_log(const QStringList& linhas);
    void terminar(int codigo);
    void concluir();
    void salvar_log() const;
    void mostrar_falha(const QString& motivo);
    void tentar_de_novo();
    void preparar_pronto();
    void mostrar_dicas();
    void mostrar_avisos();
    void escolher_configuracao();
    void abrir_programa();
    void definir_status(const QString& texto, const char* objeto);

    QString appimage_;
    fs::path instalar_sh_;
    Fontes fontes_;
    fs::path home_;
    fs::path conf_dir_;
    std::optional<fs::path> pasta_;
    std::optional<fs::path> escolhida_;
    std::vector<OpcaoPasta> opcoes_;
    QProcess* processo_ = nullptr;
    QByteArray pendente_;
    std::deque<QString> log_;
    QString ultima_do_script_;
    QStringList avisos_do_script_;  // this run's "--" lines, without the marker
    bool terminada_ = true;   // the child's end was seen (the first of its error and its finish)
    bool concluida_ = true;   // and its output was all read: the run is over
    bool agendada_ = false;   // a read is waiting for the next turn of the event loop
    int codigo_fim_ = 0;
    bool falhou_ = false;
    bool sucesso_ = false;
    bool steam_adicionado_ = false;

    QStackedWidget* pilha_ = nullptr;
    std::vector<QLabel*> etapas_;
    QPushButton* voltar_ = nullptr;
    QPushButton* primario_ = nullptr;
    // Folder page.
    QVBoxLayout* lista_ = nullptr;
    QButtonGroup* grupo_ = nullptr;
    QLabel* aviso_fs_ = nullptr;
    // Options page.
    QCheckBox* steam_ = nullptr;
    QCheckBox* dependencias_ = nullptr;
    // Installing page.
    QLabel* titulo_instalando_ = nullptr;
    QLabel* status_ = nullptr;
    QProgressBar* barra_ = nullptr;
    QPushButton* detalhes_ = nullptr;
    QPlainTextEdit* log_view_ = nullptr;
    // Done page.
    QLabel* texto_pronto_ = nullptr;
    QFrame* cartao_config_ = nullptr;
    QLabel* texto_config_ = nullptr;
    QScrollArea* rolagem_pronto_ = nullptr;
    QLabel* dicas_ = nullptr;
    QLabel* avisos_ = nullptr;
};

// The wizard as a program: reads TAVIX_APPIMAGE and TAVIX_INSTALAR_SH, shows the window and runs
// the event loop (making the application when none exists). 2 with one line on standard error
// when the script is missing; 0 after a successful run; 1 when the window closes before that.
int main(int argc, char** argv);

}  // namespace tavix::ui::instalador_linux
