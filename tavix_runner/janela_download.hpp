#pragma once
// The download window: the runner's window for a game that is not on the disk yet. It
// shows the game's name, size and progress with pause and cancel, and a worker thread
// behind it carries the whole delivery: reuse of a complete TEMP copy (the `copia_em_temp`
// hook), the free-space check, the job, the arcade dependencies, the download (the ladder
// of entrega.hpp; a single ".7z" or ".zip" is extracted while it lands, see
// extracao_continua.hpp), the MD5 check (for other archives the extraction tool already
// runs meanwhile; into TEMP in both cases, and nothing written stays unless the MD5
// matches), the extraction or what is left of it, the GD-ROM data
// part, the job's completion, the Switch extras and the hand-over to the launch (the `lancar` hook). Every
// failure ends in an error view inside the same window.
//
// A download that runs out of room (its own write finds the disk full, or the extraction
// that follows it can no longer fit beside the rest of the archive) stops at once: the
// out-of-space view, what was extracted deleted, and the job suspended with its `.part`,
// as a cut download leaves it, so the next run resumes it once room is made.
//
// TEMP naming: the download is saved under TEMP with its URL's file name (a backup copy as
// TEMP/<storage file>) and extracted into TEMP/<game name> (`nome_do_jogo`); the job
// discard derives the folder it deletes by the same rule.
//
// Threads: the window and every widget belong to the main thread. The worker is a daemon
// thread; it changes the window only by posting through the window's liveness token, so a
// post that arrives after the window closed is dropped; one made before the window exists
// (a worker started ahead of it, see abrir_janela_download) waits for it. The two share the cancel and pause
// flags, and the fields the worker writes before it posts the hand-over.
//
// The constructor raises tk::ErroTk when there is no display; nothing else here raises.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavix_core/evento.hpp"
#include "tavix_core/i18n.hpp"
#include "tavix_runner/runner.hpp"
#include "tavix_runner/tk.hpp"

namespace tavix::runner {

namespace fs = std::filesystem;

// ---- rules of the TEMP folder (no window needed) ----

// The game's name in TEMP: the stem of the storage file (of the archive's name when the
// storage file is empty), and when that still ends in ".7z" (any case), its stem again.
std::string nome_do_jogo(const std::string& storage_file, const fs::path& archive);
// Whether the download of (storage system, storage file) is extracted: the setting
// `decompress` when it has an entry for exactly this system, else whenever the game's fake
// ROM name is not a ".7z", ".rar" or ".zip".
bool extracts(const std::string& sistema, const std::string& storage_file);
// The top-level item of TEMP that holds `lancavel`; a path outside TEMP is its own item.
fs::path temp_item(const fs::path& lancavel, const fs::path& temp);
// A file's size (0 when unreadable), or the sum of the files below a folder.
std::int64_t dir_size(const fs::path& caminho);
// Free bytes the download needs before it starts: the record's size times the extraction
// factor (3.2 below 4 GiB, 2.15 from 4 GiB on; 1.1 when not extracted), fraction dropped,
// plus the missing extras, less the bytes already in a kept `.part`; never below 0.
std::int64_t espaco_necessario(std::int64_t expected_bytes, bool extrai, std::int64_t extras,
                               std::int64_t ja_baixado);
// The status line of a download in the player's language, numbers and sizes as i18n writes
// them: "12,5%   3,0 MB/s   faltam 2m5s" / "12.5%   3.0 MB/s   2m5s left", or "40,0 MB   3,0 MB/s"
// without a total. Locale-independent.
std::string texto_de_progresso(std::int64_t done, std::int64_t total, double speed);

// ---- the window ----

class DownloadWindow : public tk::Janela {
public:
    inline static constexpr int LARGURA = 460;
    inline static constexpr int ALTURA = 230;
    inline static constexpr int ALTURA_ERRO = 260;

    // Builds the layout; the worker starts on the event loop's first turn.
    explicit DownloadWindow(const PedidoDownload& pedido);
    ~DownloadWindow() override;

    // Pause button: sets or clears the pause flag; green "▶  Retomar" while paused.
    void toggle_pause();
    // Cancel button (and the window manager's close): logs, sets the cancel flag, closes.
    void on_cancel();
    // Bar and status line for bytes done / total (0: unknown) at `speed` bytes per second;
    // with `extraindo_junto`, the line also says the extraction follows the download closely.
    void update_progress(std::int64_t done, std::int64_t total, double speed, bool extraindo_junto = false);
    // Game line and status line "Extraindo... N%", bar at `fracao`.
    void extract_progress(double fracao);
    // The error view: the message, an OK button, A or B of a controller; closes on OK. The
    // log reads the Portuguese form, the window the player's.
    void error(const i18n::Frase& mensagem);
    // A message that has one form only (outside text).
    void error(const std::string& mensagem) { error(i18n::Frase{mensagem, mensagem}); }
    // Another live runner has the game: the window becomes the notice that says what that
    // runner does (montar_ocupado), placed above the centred windows; closes on its button.
    void ocupado(Ocupacao o);

    // After the loop returned: after a cancel, the worker is waited for (at most `limite`)
    // while it discards the job and its files, so the run ends with nothing of it left; when
    // an extraction was running, it is cancelled and waited for the same way, so no
    // extraction tool keeps writing into TEMP after the runner ends.
    void depois_de_fechar(std::chrono::milliseconds limite = std::chrono::seconds(60));
    // Tests: waits until the worker has ended (true) or `limite` passed.
    bool esperar_trabalho(std::chrono::milliseconds limite) const;

    // Widget paths and state, for tests that press buttons with `invoke`.
    std::string botao_pausa() const { return filho("botoes.pausa.b"); }
    std::string botao_cancelar() const { return filho("botoes.cancelar.b"); }
    std::string botao_ok() const { return filho("ok_caixa.ok"); }
    std::string rotulo_jogo() const { return filho("jogo"); }
    std::string rotulo_tamanho() const { return filho("tamanho"); }
    std::string rotulo_status() const { return filho("status"); }
    std::string rotulo_erro() const { return filho("erro_texto"); }
    double fracao() const { return fracao_; }

protected:
    void ao_fechar_pelo_gerenciador() override { on_cancel(); }

private:
    struct Estado;
    friend void abrir_janela_download(const PedidoDownload& pedido);
    // A window for a worker that already runs (started by comecar_trabalho before it).
    explicit DownloadWindow(std::shared_ptr<Estado> iniciado);
    static std::shared_ptr<Estado> novo_estado(const PedidoDownload& pedido);
    static void comecar_trabalho(const std::shared_ptr<Estado>& estado);

    void construir();
    void barra(double fracao);
    // Closed before the worker started: it never will.
    void nao_comecar();

    std::shared_ptr<Estado> estado_;
    double fracao_ = 0.0;
    std::string inicio_;  // the pending "after" that starts the worker
    bool erro_mostrado_ = false;
    bool extraindo_ao_fechar_ = false;
    bool cancelada_ = false;  // closed by the player's cancel
    // Stops the controller poll of the error view.
    std::shared_ptr<evento::Evento> parar_controle_ = std::make_shared<evento::Evento>();
};

namespace detail {

// Test knob: runs on the worker after the download, once the extraction that overlaps the
// MD5 check has started, just before the check.
std::function<void()>& antes_de_conferir_md5();

}  // namespace detail

// The runner's `janela_download` hook: opens the window, runs its loop, then lets a running
// extraction stop. When it is the run's first window, the worker starts before the window
// is made (making the toolkit is most of the start) and the window takes its posts once
// it exists; a window that cannot be made cancels that delivery before the error goes on.
void abrir_janela_download(const PedidoDownload& pedido);

}  // namespace tavix::runner
